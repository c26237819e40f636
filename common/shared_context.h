// What the shared services (common/*_services.h) need of the driver that
// calls them: its service tables, the lookups they keep for its life, and
// the behaviour in which the two drivers differ. Each driver keeps one
// record in its driver state, cleared with it at the driver entry; host
// tools, tests and fuzz targets fill in their own.
#pragma once

#include "uefi/uefi.h"

namespace common {

// Lookups the shared services fill on first use and keep for the driver's
// life.
struct SharedServiceCache {
  void *HobList;
  EFI_DXE_SERVICES *DxeServices;
  void *StatusCode;  // EFI_STATUS_CODE_PROTOCOL
  void *Pcd;         // PCD protocol
  void *PiPcd;       // PI PCD protocol
  BOOLEAN SecureBootKnown;
  UINT8 SecureBootState;
};

struct SharedContext {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  SharedServiceCache Cache;
  // NotifyOnProtocol signals each new event once right after registering
  // it, so the notification also sees the instances installed before it.
  BOOLEAN NotifySignalsAtRegistration;
};

}  // namespace common
