// A board with BIOS Guard on, its flash behind the modelled SPI controller,
// and the flash layer of bootselect started clean on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bootselect/update/spi_flash.h"
#include "hw/host/registry.h"
#include "hw/hw.h"
#include "sim/devices/cpu_msrs.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/spi_flash_board.h"

namespace flash_test {

inline constexpr uint32_t kMB = 1u << 20;
inline constexpr uint32_t kWinbond16MB = 0x1840EF;  // EF/40, capacity code 0x18: 16 MB by table S1

class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Restart();
    spec_.chips = {{.jedecId = kWinbond16MB, .sfdp = sim::devices::BuildSfdp({})}};
  }
  // A machine powered on anew: no board yet (Board() builds it from spec_),
  // the timer, the MSRs with BIOS Guard on, the layer clean.
  void Restart() {
    board_.reset();
    msrs_.reset();
    timer_.reset();
    hw::host::Registry::Instance().Reset();
    bootselect::ResetSpiFlashState();
    timer_ = std::make_unique<sim::PmTimer>();
    msrs_ = std::make_unique<sim::CpuMsrs>();
    msrs_->SetBiosGuardEnabled(true);
  }
  void TearDown() override {
    board_.reset();
    hw::host::Registry::Instance().Reset();
  }

  // Builds the board from spec_ (as the test left it).
  sim::devices::SpiFlashBoard &Board() {
    if (!board_) {
      std::string error;
      board_ = std::make_unique<sim::devices::SpiFlashBoard>(spec_, &error);
      EXPECT_TRUE(board_->Valid()) << error;
    }
    return *board_;
  }
  // Identification as start-up step 5 runs it.
  bootselect::FlashInterface *Identify() {
    Board();
    bootselect::FlashInterface *published = nullptr;
    bootselect::InitFlashAccess(bootselect::DefaultFlashWindowBase, &published);
    return published;
  }
  bootselect::SpiFlashState &S() { return bootselect::Spi(); }
  sim::devices::SpiController &Spi() { return Board().Controller(); }
  sim::devices::SpiFlashChip &Chip(size_t i = 0) { return Board().Chip(i); }

  // The flash read by raw hardware-sequenced cycles, bypassing the window.
  std::vector<uint8_t> ReadByCycles(uint32_t linear, uint32_t length) {
    std::vector<uint8_t> out;
    const uint64_t base = spec_.controller.barBase;
    while (out.size() < length) {
      uint32_t n = std::min<uint32_t>(64, length - static_cast<uint32_t>(out.size()));
      n = std::min<uint32_t>(n, 256 - ((linear + out.size()) & 0xFF));
      hw::MmioWrite32(base + 0x08, linear + static_cast<uint32_t>(out.size()));
      hw::MmioWrite16(base + 0x06, static_cast<uint16_t>(((n - 1) << 8) | 1));
      while ((hw::MmioRead8(base + 0x04) & 0x01) == 0) {
      }
      hw::MmioWrite8(base + 0x04, 0x07);
      for (uint32_t i = 0; i < n; ++i) out.push_back(hw::MmioRead8(base + 0x10 + i));
    }
    return out;
  }

  // Counts the controller events of one kind.
  size_t EventCount(sim::devices::SpiEvent::Kind kind) {
    size_t n = 0;
    for (const auto &e : Spi().Events()) n += e.kind == kind;
    return n;
  }

  sim::devices::SpiFlashBoardSpec spec_;
  std::unique_ptr<sim::PmTimer> timer_;
  std::unique_ptr<sim::CpuMsrs> msrs_;
  std::unique_ptr<sim::devices::SpiFlashBoard> board_;
};

}  // namespace flash_test
