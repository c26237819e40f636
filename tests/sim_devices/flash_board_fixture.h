// A flash board built from a description the test adjusts first, on a
// hardware registry of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "hw/host/registry.h"
#include "sim/devices/spi_flash_board.h"

namespace flash_models_test {

class FlashBoardTest : public ::testing::Test {
 protected:
  void SetUp() override { hw::host::Registry::Instance().Reset(); }
  void TearDown() override {
    board_.reset();
    hw::host::Registry::Instance().Reset();
  }
  // Built on first use from spec_; Rebuild() drops it for a new one.
  sim::devices::SpiFlashBoard &Board() {
    if (!board_) board_ = std::make_unique<sim::devices::SpiFlashBoard>(spec_);
    return *board_;
  }
  void Rebuild() {
    board_.reset();
    hw::host::Registry::Instance().Reset();
  }

  sim::devices::SpiFlashBoardSpec spec_;
  std::unique_ptr<sim::devices::SpiFlashBoard> board_;
};

}  // namespace flash_models_test
