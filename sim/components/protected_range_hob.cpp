/*
 * Builds the data bytes of a protected range HOB from pairs of 32-bit values, with optional
 * overrides for the count byte and the total size.
 */
#include "sim/components/protected_range_hob.h"

#include "zynboot/bios_guard_flash.h"

namespace sim::components {

std::vector<uint8_t> ProtectedRangeHobData(const std::vector<std::pair<uint32_t, uint32_t>> &ranges,
                                           std::optional<uint8_t> count, std::optional<size_t> dataSize) {
  // The offsets count from the start of the HOB, while this buffer begins after its header.
  const size_t countAt = ProtectedRangeCountOffset - kGuidHobHeaderSize;
  const size_t tableAt = ProtectedRangeTableOffset - kGuidHobHeaderSize;
  std::vector<uint8_t> data(tableAt + ranges.size() * ProtectedRangeStride, 0);
  // By default the byte holds the index of the last range: three ranges give 2.
  data[countAt] = count.value_or(ranges.empty() ? 0 : static_cast<uint8_t>(ranges.size() - 1));
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (int b = 0; b < 4; ++b) {
      // Low byte first: 0x12345678 is stored as 78 56 34 12.
      data[tableAt + i * ProtectedRangeStride + b] = static_cast<uint8_t>(ranges[i].first >> (8 * b));
      data[tableAt + i * ProtectedRangeStride + 4 + b] = static_cast<uint8_t>(ranges[i].second >> (8 * b));
    }
  }
  // Resizing last cuts or zero-pads the finished data and leaves the count as written, so the two
  // can disagree.
  if (dataSize) data.resize(*dataSize, 0);
  return data;
}

}  // namespace sim::components
