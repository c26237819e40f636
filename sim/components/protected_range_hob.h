// The BIOS Guard protected-range GUID HOB as the platform's earlier phase
// builds it: an entry count n at HOB offset 0xBC and n + 1 (start, end)
// pairs of UINT32 flash addresses from HOB offset 0xC0 (offsets counted from
// the start of the HOB, its 24-byte GUID HOB header included).
//
//   hobs.GuidHob(BiosGuardProtectedRangeHobGuid,
//                sim::components::ProtectedRangeHobData({{0x100000, 0x200000}}));
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sim::components {

inline constexpr size_t kGuidHobHeaderSize = 24;

// The HOB's data (what follows its header). `count` overrides n; `dataSize`
// cuts or pads the data to that many bytes.
std::vector<uint8_t> ProtectedRangeHobData(const std::vector<std::pair<uint32_t, uint32_t>> &ranges,
                                           std::optional<uint8_t> count = std::nullopt,
                                           std::optional<size_t> dataSize = std::nullopt);

}  // namespace sim::components
