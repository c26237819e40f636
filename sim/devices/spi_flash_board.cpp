/*
 * Builds the chips, the controller and the window in that order, since each later part refers to
 * the earlier ones. A refused description returns before the controller exists, and Valid() tests
 * exactly that.
 */
#include "sim/devices/spi_flash_board.h"

#include <algorithm>

#include <fmt/format.h>

namespace sim::devices {

SpiFlashBoard::SpiFlashBoard(const SpiFlashBoardSpec &spec, std::string *error) {
  if (spec.chips.size() != spec.image.componentSizes.size()) {
    if (error) *error = fmt::format("{} chips for {} components", spec.chips.size(), spec.image.componentSizes.size());
    return;
  }
  std::vector<uint8_t> image = BuildFlashImage(spec.image, error);
  if (image.empty()) return;
  size_t offset = 0;
  std::vector<SpiFlashChip *> components;
  // Each chip gets the next slice of the image: after a 16 MB first component, the second chip
  // starts at image offset 0x1000000.
  for (size_t i = 0; i < spec.chips.size(); ++i) {
    FlashChipSpec chip = spec.chips[i];
    chip.size = spec.image.componentSizes[i];
    chips_.push_back(std::make_unique<SpiFlashChip>(chip));
    std::copy_n(image.data() + offset, chip.size, chips_.back()->Array().begin());
    offset += chip.size;
    // The pointer stays good while chips_ grows, because the chips themselves are on the heap.
    components.push_back(chips_.back().get());
  }
  controller_ = std::make_unique<SpiController>(spec.controller, components);
  window_ = std::make_unique<BiosWindow>(*controller_, spec.window);
}

std::vector<uint8_t> SpiFlashBoard::Contents() const {
  std::vector<uint8_t> all;
  for (const auto &chip : chips_) all.insert(all.end(), chip->Array().begin(), chip->Array().end());
  return all;
}

}  // namespace sim::devices
