// Declarations of the configuration-table and HOB services; included inside
// a driver's namespace (see table_services.inl).

// The vendor table of the first configuration-table entry with Guid, or NULL.
void *FindConfigurationTable(const EFI_GUID *Guid);
// The HOB list and the DXE services table, looked up on first use.
void *HobList();
EFI_DXE_SERVICES *DxeServicesTable();
// First GUID-extension HOB named Guid, or NULL.
EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Guid);
// Data bytes of a GUID-extension HOB (its length minus the 24-byte header).
inline void *GuidHobData(EFI_HOB_GUID_TYPE *Hob) { return reinterpret_cast<UINT8 *>(Hob) + sizeof(EFI_HOB_GUID_TYPE); }
inline UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE *Hob) {
  return Hob->Header.HobLength > sizeof(EFI_HOB_GUID_TYPE) ? Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE) : 0;
}
