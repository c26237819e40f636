// Configuration-table and HOB services.
#pragma once

#include "common/shared_context.h"

namespace common {

// The vendor table of the first configuration-table entry with Guid, or NULL.
void *FindConfigurationTable(const SharedContext &Context, const EFI_GUID *Guid);
// The HOB list and the DXE services table, looked up on first use and kept
// in Context.Cache.
void *HobList(SharedContext &Context);
EFI_DXE_SERVICES *DxeServicesTable(SharedContext &Context);
// The first HOB of Type from the HOB at From on, or NULL at the end of the
// list or at a HOB too short to step over.
EFI_HOB_GENERIC_HEADER *FindHobOfType(void *From, UINT16 Type);
// First GUID-extension HOB named Guid, or NULL.
EFI_HOB_GUID_TYPE *FindGuidHob(SharedContext &Context, const EFI_GUID *Guid);
// Data bytes of a GUID-extension HOB (its length minus the 24-byte header).
inline void *GuidHobData(EFI_HOB_GUID_TYPE *Hob) { return reinterpret_cast<UINT8 *>(Hob) + sizeof(EFI_HOB_GUID_TYPE); }
inline UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE *Hob) {
  return Hob->Header.HobLength > sizeof(EFI_HOB_GUID_TYPE) ? Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE) : 0;
}

}  // namespace common
