// Lookups the shared services fill on first use and keep for the driver's
// life. Each driver holds one record in its driver state (reset with it at
// the start of the driver entry) and provides ServiceCache() returning it.

struct SharedServiceCache {
  void *HobList;
  EFI_DXE_SERVICES *DxeServices;
  void *StatusCode;  // EFI_STATUS_CODE_PROTOCOL
  void *Pcd;         // PCD protocol
  void *PiPcd;       // PI PCD protocol
  BOOLEAN SecureBootKnown;
  UINT8 SecureBootState;
};
