/*
 * Finds firmware data by GUID or type, in the system table's configuration entries and in the HOB
 * list that one of those entries points to. FindGuidHob runs the whole chain: it takes the cached
 * list head from HobList and steps through it with FindHobOfType. The returned pointers refer to
 * the tables and HOBs themselves, not to copies.
 */
#include "common/table_services.h"

namespace common {

void *FindConfigurationTable(const SharedContext &Context, const EFI_GUID *Guid) {
  EFI_SYSTEM_TABLE *st = Context.SystemTable;
  if (Guid == nullptr || st == nullptr || st->ConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, *Guid)) return st->ConfigurationTable[i].VendorTable;
  }
  return nullptr;
}

// Only a found table is kept: a table installed after a failed lookup is
// still found by the next one.
void *HobList(SharedContext &Context) {
  SharedServiceCache &cache = Context.Cache;
  if (cache.HobList == nullptr) cache.HobList = FindConfigurationTable(Context, &EFI_HOB_LIST_GUID);
  return cache.HobList;
}

EFI_DXE_SERVICES *DxeServicesTable(SharedContext &Context) {
  SharedServiceCache &cache = Context.Cache;
  if (cache.DxeServices == nullptr) {
    cache.DxeServices = static_cast<EFI_DXE_SERVICES *>(FindConfigurationTable(Context, &EFI_DXE_SERVICES_TABLE_GUID));
  }
  return cache.DxeServices;
}

// The HOB at From is tested too, so a caller that wants the next match must pass the address just
// past the current one. A NULL From, as when no HOB list was found, gives NULL.
EFI_HOB_GENERIC_HEADER *FindHobOfType(void *From, UINT16 Type) {
  auto *hob = static_cast<UINT8 *>(From);
  if (hob == nullptr) return nullptr;
  for (;;) {
    auto *header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A HOB shorter than its header would stall or derail the walk.
    if (header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    if (header->HobType == Type) return header;
    hob += header->HobLength;
  }
}

EFI_HOB_GUID_TYPE *FindGuidHob(SharedContext &Context, const EFI_GUID *Guid) {
  if (Guid == nullptr) return nullptr;
  for (EFI_HOB_GENERIC_HEADER *header = FindHobOfType(HobList(Context), EFI_HOB_TYPE_GUID_EXTENSION); header != nullptr;
       header = FindHobOfType(reinterpret_cast<UINT8 *>(header) + header->HobLength, EFI_HOB_TYPE_GUID_EXTENSION)) {
    // Too short to hold a Name, so comparing it would read into the next HOB. The loop step still
    // advances, because FindHobOfType returns no HOB with a length below the generic header.
    if (header->HobLength < sizeof(EFI_HOB_GUID_TYPE)) continue;
    auto *guidHob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(header);
    if (GuidEqual(guidHob->Name, *Guid)) return guidHob;
  }
  return nullptr;
}

}  // namespace common
