/*
 * Builds the bytes of a flash chip set from a description: checks the sizes, fills the image with
 * 0xFF, then writes the descriptor tables into it. A description that fails a check yields an
 * empty vector.
 */
#include "sim/devices/flash_image.h"

#include <fmt/format.h>

namespace sim::devices {

namespace {

// Little-endian and without a bounds check, so four bytes must exist at the offset.
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool Fail(std::string *error, std::string what) {
  if (error) *error = std::move(what);
  return false;
}

}  // namespace

// Base goes in the low half, limit in the high half: [0x1000, 0xFFFFFF] gives 0x0FFF0001.
uint32_t RegionRecord(const std::optional<FlashRegion> &region) {
  if (!region) return kRegionNotPresent;
  return (region->base >> 12) | ((region->limit >> 12) << 16);
}

// 16 MB is 512 KB << 5, so its code is 5; the largest size is 64 MB.
std::optional<uint32_t> DensityCode(uint32_t size) {
  for (uint32_t d = 0; d < 8; ++d)
    if ((512u * 1024u << d) == size) return d;
  return std::nullopt;
}

std::vector<uint8_t> BuildFlashImage(const FlashImageSpec &spec, std::string *error) {
  if (spec.componentSizes.empty() || spec.componentSizes.size() > 2) {
    Fail(error, "a flash image has one or two components");
    return {};
  }
  uint64_t total = 0;
  uint32_t densities = 0;
  for (size_t i = 0; i < spec.componentSizes.size(); ++i) {
    auto d = DensityCode(spec.componentSizes[i]);
    if (!d) {
      Fail(error, fmt::format("component {} size {:#x} is not 512 KB << d", i, spec.componentSizes[i]));
      return {};
    }
    // Four bits per component: two of 16 MB give 0x55.
    densities |= *d << (4 * i);
    total += spec.componentSizes[i];
  }
  std::vector<uint8_t> image(total, 0xFF);
  if (!spec.descriptor) return image;
  for (size_t n = 0; n < spec.regions.size(); ++n) {
    const auto &r = spec.regions[n];
    // The default BIOS region ends at 16 MB, so a smaller flash needs its own regions.
    if (r && (r->base > r->limit || r->limit >= total || (r->base & 0xFFF) != 0 || (r->limit & 0xFFF) != 0xFFF)) {
      Fail(error, fmt::format("region {} [{:#x}, {:#x}] is not 4 KB aligned inside the flash", n, r->base, r->limit));
      return {};
    }
  }
  Put32(image, kDescriptorSignatureOffset, kDescriptorSignature);
  // The field holds the count minus one.
  uint32_t components = static_cast<uint32_t>(spec.componentSizes.size()) - 1;
  // FLMAP0: component base, component count, region base, region count.
  Put32(image, 0x14, (kComponentSection >> 4) | (components << 8) | ((kRegionSection >> 4) << 16) | (15u << 24));
  Put32(image, 0x18, kMasterSection >> 4);
  Put32(image, kComponentSection, densities);
  for (size_t n = 0; n < spec.regions.size(); ++n) Put32(image, kRegionSection + 4 * n, RegionRecord(spec.regions[n]));

  uint32_t tableBytes = static_cast<uint32_t>(spec.vscc.size() * 8);
  // Keeps both values within their 8-bit fields and the table clear of the word at 0xEFC.
  if (spec.vsccTableOffset % 16 != 0 || spec.vsccTableOffset / 16 > 0xFF || tableBytes / 4 > 0xFF ||
      spec.vsccTableOffset + tableBytes > kVsccTableWordOffset) {
    Fail(error, "the VSCC table must start 16-byte aligned below 0xEFC and hold at most 127 entries");
    return {};
  }
  for (size_t i = 0; i < spec.vscc.size(); ++i) {
    Put32(image, spec.vsccTableOffset + 8 * i, spec.vscc[i].first);
    Put32(image, spec.vsccTableOffset + 8 * i + 4, spec.vscc[i].second);
  }
  // Offset in 16-byte units, length in dwords: one entry at 0xD00 gives 0xD0 | 2 << 8 = 0x2D0.
  uint32_t word = spec.vscc.empty() ? 0 : (spec.vsccTableOffset / 16) | ((tableBytes / 4) << 8);
  // An explicit word wins, even if it disagrees with the table.
  Put32(image, kVsccTableWordOffset, spec.vsccTableWord.value_or(word));
  return image;
}

}  // namespace sim::devices
