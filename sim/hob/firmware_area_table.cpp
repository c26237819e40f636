/*
 * Lays out the firmware area table in full, so that struct offsets apply directly, then cuts off
 * the leading HOB header.
 */
#include "sim/hob/firmware_area_table.h"

#include <cstring>

namespace sim {

std::vector<uint8_t> FirmwareAreaTableData(std::span<const FirmwareArea> areas) {
  constexpr size_t kStride = FIRMWARE_AREA_DEFAULT_ENTRY_STRIDE;
  std::vector<uint8_t> table(sizeof(FIRMWARE_AREA_TABLE_HEADER) + areas.size() * kStride, 0);
  FIRMWARE_AREA_TABLE_HEADER header{};
  header.EntryDataSize = sizeof(FIRMWARE_AREA_ENTRY_DATA);
  header.EntryStride = kStride;
  std::memcpy(table.data(), &header, sizeof(header));
  for (size_t i = 0; i < areas.size(); ++i) {
    FIRMWARE_AREA_ENTRY_DATA data{};
    data.Name = areas[i].name;
    data.Address = areas[i].address;
    data.Size = areas[i].size;
    data.Attributes = areas[i].attributes;
    // Only the entry's data is written; the rest of each stride keeps the vector's initial zeros.
    std::memcpy(table.data() + sizeof(header) + i * kStride + FIRMWARE_AREA_ENTRY_DATA_OFFSET, &data, sizeof(data));
  }
  // HobBuilder::GuidHob writes the GUID HOB header itself.
  table.erase(table.begin(), table.begin() + sizeof(EFI_HOB_GUID_TYPE));
  return table;
}

}  // namespace sim
