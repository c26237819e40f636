// The flash side of a board in one piece: the image written into one or two
// NOR chips, the SPI controller in front of them and the BIOS window with
// the processor's cache, built from one description.
//
//   sim::devices::SpiFlashBoardSpec spec;
//   spec.chips = {{.jedecId = 0x1840EF, .sfdp = sim::devices::BuildSfdp({})}};
//   sim::devices::SpiFlashBoard board(spec);
//   board.Chip(0).Array();   board.Controller().Events();   board.Window().StaleReads();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/devices/bios_window.h"
#include "sim/devices/flash_image.h"
#include "sim/devices/spi_controller.h"
#include "sim/devices/spi_flash_chip.h"

namespace sim::devices {

struct SpiFlashBoardSpec {
  FlashImageSpec image;
  // One per component; each chip's size is the image's component size.
  std::vector<FlashChipSpec> chips = {FlashChipSpec{}};
  SpiControllerSpec controller;
  BiosWindowSpec window;
};

class SpiFlashBoard {
 public:
  // On a description the image builder refuses, *error says why and the
  // board has no chips (Valid() is false).
  explicit SpiFlashBoard(const SpiFlashBoardSpec &spec, std::string *error = nullptr);

  bool Valid() const { return controller_ != nullptr; }
  SpiFlashChip &Chip(size_t i) { return *chips_.at(i); }
  SpiController &Controller() { return *controller_; }
  BiosWindow &Window() { return *window_; }
  // The flash contents as one linear image.
  std::vector<uint8_t> Contents() const;

 private:
  std::vector<std::unique_ptr<SpiFlashChip>> chips_;
  std::unique_ptr<SpiController> controller_;
  std::unique_ptr<BiosWindow> window_;
};

}  // namespace sim::devices
