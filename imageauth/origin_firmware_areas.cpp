// The platform's table of firmware areas, as the earlier boot phases leave
// it. Only its entries' name, address, size and attributes are used; every
// size in the header comes from outside and is checked before an entry is
// copied.
#include "common/unaligned.h"
#include "imageauth/decisions.h"

namespace imageauth {

void LoadFirmwareAreaTable() {
  DecisionState &decisions = Decisions();
  bool fromHob = false;
  auto *table = static_cast<const UINT8 *>(FindConfigurationTable(&FirmwareAreaTableGuid));
  if (table == nullptr) {
    table = reinterpret_cast<const UINT8 *>(FindGuidHob(&FirmwareAreaTableGuid));
    fromHob = table != nullptr;
  }
  if (table == nullptr) return;

  constexpr UINTN headerSize = sizeof(FIRMWARE_AREA_TABLE_HEADER);
  UINTN hobLength = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(table)->HobLength;
  if (hobLength < headerSize) return;
  UINTN dataSize = common::LoadUnaligned<UINT32>(table + offsetof(FIRMWARE_AREA_TABLE_HEADER, EntryDataSize));
  UINTN stride = common::LoadUnaligned<UINT32>(table + offsetof(FIRMWARE_AREA_TABLE_HEADER, EntryStride));
  // An entry's data must hold every field read and lie inside its entry; a
  // zero stride would make every entry the same one.
  if (stride < FIRMWARE_AREA_ENTRY_DATA_OFFSET || dataSize < sizeof(FIRMWARE_AREA_ENTRY_DATA) ||
      dataSize > stride - FIRMWARE_AREA_ENTRY_DATA_OFFSET) {
    return;
  }
  UINTN count = (hobLength - headerSize) / stride;
  if (count != 0) {
    auto *areas = static_cast<UINT8 *>(PoolAlloc(count * dataSize));
    if (areas == nullptr) return;
    for (UINTN i = 0; i < count; ++i) {
      common::CopyBytes(areas + i * dataSize, table + headerSize + i * stride + FIRMWARE_AREA_ENTRY_DATA_OFFSET,
                        dataSize);
    }
    decisions.Areas = areas;
    decisions.AreaCount = count;
    decisions.AreaDataSize = dataSize;
  }

  // Drivers that start later, and the operating system, find the table
  // after the HOB list is gone.
  if (fromHob) {
    void *copy = PoolAllocCopyOfType(EfiRuntimeServicesData, hobLength, table);
    if (copy != nullptr) BootServices()->InstallConfigurationTable(&FirmwareAreaTableGuid, copy);
  }
}

}  // namespace imageauth
