// A flash image with its descriptor, as the board's programmer would write
// it: the descriptor signature, the component count and 4-bit densities,
// sixteen region records and the component capabilities (VSCC) table that
// the word at descriptor offset 0xEFC points to, all in region 0 of the same
// bytes the controller's cycles read.
//
//   sim::devices::FlashImageSpec spec;              // one 16 MB component
//   spec.regions[1] = {0x100000, 0xFFFFFF};         // BIOS region
//   spec.vscc = {{0x1840EF, 0x2005}};
//   std::vector<uint8_t> image = sim::devices::BuildFlashImage(spec);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim::devices {

struct FlashRegion {
  uint32_t base = 0;
  uint32_t limit = 0;  // last byte
};

// Where the descriptor's sections sit.
inline constexpr uint32_t kDescriptorSignatureOffset = 0x10;
inline constexpr uint32_t kDescriptorSignature = 0x0FF0A55A;
inline constexpr uint32_t kComponentSection = 0x30;
inline constexpr uint32_t kRegionSection = 0x40;
inline constexpr uint32_t kMasterSection = 0x80;
inline constexpr uint32_t kVsccTableWordOffset = 0xEFC;
inline constexpr uint32_t kDefaultVsccTableOffset = 0xD00;
inline constexpr uint32_t kRegionNotPresent = 0x00007FFF;

struct FlashImageSpec {
  // One or two components, each 512 KB << d (d = 0..7).
  std::vector<uint32_t> componentSizes = {16u << 20};
  bool descriptor = true;
  // Region 0 (descriptor) and 1 (BIOS) by default; others absent.
  std::array<std::optional<FlashRegion>, 16> regions = {FlashRegion{0, 0xFFF}, FlashRegion{0x1000, (16u << 20) - 1}};
  // (JEDEC ID, capabilities value) entries.
  std::vector<std::pair<uint32_t, uint32_t>> vscc;
  uint32_t vsccTableOffset = kDefaultVsccTableOffset;
  // The word at 0xEFC as written; by default derived from the table (0 when
  // there is none).
  std::optional<uint32_t> vsccTableWord;
};

// The register value of a region record: base and limit in 4 KB units.
uint32_t RegionRecord(const std::optional<FlashRegion> &region);
// Density code d of a component of `size` bytes; nullopt for a size that no
// code gives.
std::optional<uint32_t> DensityCode(uint32_t size);

// The whole image (all components, erased outside the descriptor); an empty
// vector with *error for an impossible description.
std::vector<uint8_t> BuildFlashImage(const FlashImageSpec &spec, std::string *error = nullptr);

}  // namespace sim::devices
