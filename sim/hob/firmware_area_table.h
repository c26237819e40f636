// The firmware area table as the earlier boot phases leave it: the data of
// its GUID HOB (include/zynboot/firmware_area_table.h), for the simulated
// platform and the tests to hand to HobBuilder::GuidHob.
//
//   std::vector<sim::FirmwareArea> areas = {{volumeName, base, size, FW_AREA_TRUSTED}};
//   hobs.GuidHob(FirmwareAreaTableGuid, sim::FirmwareAreaTableData(areas));
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/hob/hob_builder.h"
#include "zynboot/firmware_area_table.h"

namespace sim {

struct FirmwareArea {
  EFI_GUID name{};
  uint64_t address = 0;
  uint32_t size = 0;
  uint32_t attributes = 0;
};

// What follows the GUID HOB header: the rest of the table header, then one
// entry per area, FIRMWARE_AREA_DEFAULT_ENTRY_STRIDE bytes apart.
std::vector<uint8_t> FirmwareAreaTableData(std::span<const FirmwareArea> areas);

// The most areas the table's one GUID HOB holds.
inline constexpr size_t kMaxFirmwareAreas =
    (kMaxHobLength - sizeof(FIRMWARE_AREA_TABLE_HEADER)) / FIRMWARE_AREA_DEFAULT_ENTRY_STRIDE;

// Where a field of the table header lies in that data.
constexpr size_t FirmwareAreaTableDataOffset(size_t headerOffset) { return headerOffset - sizeof(EFI_HOB_GUID_TYPE); }

}  // namespace sim
