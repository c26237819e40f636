// The BIOS window through the processor cache model: stale lines until they
// are flushed, top swap, and a BIOS region larger than the window.
#include <gtest/gtest.h>

#include "flash_board_fixture.h"
#include "hw/host/registry.h"
#include "hw/hw.h"
#include "sim/devices/spi_flash_board.h"

namespace {

using namespace sim::devices;

constexpr uint32_t kMB = 1u << 20;

using BiosWindowTest = flash_models_test::FlashBoardTest;

TEST_F(BiosWindowTest, LinesStayStaleUntilFlushedOrInvalidated) {
  auto &chip = Board().Chip(0);
  EXPECT_EQ(Board().Window().Base(), 0xFF001000u);  // region 1 is 16 MB less 4 KB
  chip.Array()[0xFFFF00] = 0x11;
  chip.Array()[0xFFFF40] = 0x22;
  EXPECT_EQ(hw::MmioRead8(0xFFFFFF00), 0x11);
  EXPECT_EQ(hw::MmioRead8(0xFFFFFF40), 0x22);
  chip.Array()[0xFFFF00] = 0x01;  // the flash changes under the cache
  chip.Array()[0xFFFF40] = 0x02;
  EXPECT_EQ(hw::MmioRead8(0xFFFFFF00), 0x11);
  EXPECT_EQ(Board().Window().StaleReads(), 1u);
  hw::FlushCacheLine(0xFFFFFF3F);  // the line of 0xFFFFFF00 only
  EXPECT_EQ(hw::MmioRead8(0xFFFFFF00), 0x01);
  EXPECT_EQ(hw::MmioRead8(0xFFFFFF40), 0x22);
  hw::WriteBackInvalidateCaches();
  EXPECT_EQ(hw::MmioRead8(0xFFFFFF40), 0x02);
  EXPECT_EQ(hw::MmioRead32(0xFFFFFF40) & 0xFF, 0x02u);
}

TEST_F(BiosWindowTest, CpuidReportsTheCacheFacts) {
  spec_.window.lineSize = 128;
  Board();
  hw::CpuidResult r = hw::Cpuid(1);
  EXPECT_TRUE(r.Edx & (1u << 19));
  EXPECT_EQ((r.Ebx >> 8) & 0xFF, 16u);
}

TEST_F(BiosWindowTest, TopSwapTradesTheTopBlockWithTheOneBelow) {
  spec_.controller.topSwap = true;
  auto &chip = Board().Chip(0);
  std::fill_n(chip.Array().begin() + 0xFF0000, 0x10000, 0x11);
  std::fill_n(chip.Array().begin() + 0xFE0000, 0x10000, 0x22);
  chip.Array()[0xFD0000] = 0x33;
  EXPECT_EQ(hw::MmioRead8(0xFFFFFFF0), 0x22);
  EXPECT_EQ(hw::MmioRead8(0xFFFE0000), 0x11);
  EXPECT_EQ(hw::MmioRead8(0xFFFD0000), 0x33);  // below the two blocks: as it is
}

TEST_F(BiosWindowTest, ALargeBiosRegionShowsOnlyItsTop16Mb) {
  spec_.image.componentSizes = {16 * kMB, 16 * kMB};
  spec_.image.regions[1] = FlashRegion{0x400000, 32 * kMB - 1};
  spec_.chips = {{}, {}};
  Board().Chip(1).Array()[0] = 0x5A;
  Board().Chip(0).Array()[0xFFFFFF] = 0xA5;
  EXPECT_EQ(Board().Window().Base(), 0xFF000000u);
  EXPECT_EQ(hw::MmioRead8(0xFF000000), 0x5A);
  hw::MmioRead8(0xFEFFFFFF);  // below the window: nothing decodes it
  EXPECT_EQ(hw::host::Registry::Instance().UnclaimedCount(), 1u);
}

}  // namespace
