// The SPI controller model driven by raw register sequences, as firmware
// drives the controller: configuration space, hardware and software
// sequencing, regions, descriptor observability, VSCC and the parameter table.
#include <gtest/gtest.h>

#include "flash_board_fixture.h"
#include "hw/host/registry.h"
#include "hw/hw.h"
#include "sim/devices/spi_flash_board.h"

namespace {

using namespace sim::devices;

constexpr uint64_t kBar = 0xFE010000;
constexpr uint32_t kMB = 1u << 20;

// Tests adjust spec_ before their first Board() call. A test that needs a second board with other
// settings calls Rebuild() before changing spec_ again.
class SpiControllerTest : public flash_models_test::FlashBoardTest {
 protected:
  void SetUp() override {
    FlashBoardTest::SetUp();
    spec_.chips = {{.jedecId = 0x1840EF, .sfdp = BuildSfdp({})}};
    spec_.image.regions[2] = FlashRegion{0x800000, 0x8FFFFF};
  }
  // One hardware cycle: address, control word, polls until done; returns
  // the status byte at completion and clears it.
  uint8_t Cycle(uint32_t address, uint16_t control, unsigned *polls = nullptr) {
    // The address must be in place before the control word, because bit 0 of that word starts the
    // cycle. Bits 8 and up hold the byte count less one, so 0x020D transfers 3 bytes and 0x3F0B
    // transfers 64.
    hw::MmioWrite32(kBar + 0x08, address);
    hw::MmioWrite16(kBar + 0x06, control);
    uint8_t status = 0;
    // Counts only reads that show busy (0x20) without done (0x01), so it matches cyclePolls. The
    // limit of 1000 lets a cycle that hangs still return to the test.
    unsigned n = 0;
    while (((status = hw::MmioRead8(kBar + 0x04)) & 0x21) == 0x20 && n < 1000) ++n;
    if (polls) *polls = n;
    // Writing ones clears done (0x01), cycle error (0x02) and access error (0x04), so the next
    // cycle starts without old results. The caller gets the value read before this.
    hw::MmioWrite8(kBar + 0x04, 0x07);
    return status;
  }
};

TEST_F(SpiControllerTest, ConfigurationSpaceGivesTheBarAndTopSwap) {
  spec_.controller.topSwap = true;
  Board();
  // Memory-mapped PCI configuration space: 0xFD000 above the base 0xC0000000 is bus 0, device 31,
  // function 5. The last check reads function 0 of the same device, at 0xF8000, where the top swap
  // bit must show as well.
  EXPECT_EQ(hw::MmioRead32(0xC00FD000) & 0xFFFF, 0x8086u);
  EXPECT_EQ(hw::MmioRead32(0xC00FD010) & 0xFFFFF000, kBar);
  EXPECT_EQ(hw::MmioRead8(0xC00FD0DC) & 0x10, 0x10);
  EXPECT_EQ(hw::MmioRead8(0xC00F80DC) & 0x10, 0x10);
}

TEST_F(SpiControllerTest, ACycleRunsForTheConfiguredPollsThenSetsDone) {
  spec_.controller.cyclePolls = 5;
  Board();
  unsigned polls = 0;
  uint8_t status = Cycle(0, 0x020D, &polls);  // JEDEC ID
  EXPECT_EQ(polls, 5u);
  EXPECT_EQ(status & 0x07, 0x01);
  // The ID arrives low byte first in the data registers: 0xEF, 0x40, 0x18.
  EXPECT_EQ(hw::MmioRead32(kBar + 0x10) & 0xFFFFFF, 0x1840EFu);
  EXPECT_EQ(hw::MmioRead8(kBar + 0x04) & 0x07, 0);  // write 1 to clear
}

TEST_F(SpiControllerTest, ReadWriteAndEraseCycles) {
  Board();
  // A write cycle takes its bytes from the data registers, so they are loaded first. 0xA0 to 0xAF
  // end up at 0x123400 to 0x12340F.
  for (int i = 0; i < 16; ++i) hw::MmioWrite8(kBar + 0x10 + i, static_cast<uint8_t>(0xA0 + i));
  EXPECT_EQ(Cycle(0x123400, (15 << 8) | 0x05) & 0x06, 0);  // write 16 bytes
  // The end of the controller's cycle is not the end of the chip's work. Status cycles (0x0011)
  // repeat until the chip's busy bit clears; a read before that would return 0xFF instead of the
  // array.
  while (Cycle(0, 0x0011), hw::MmioRead8(kBar + 0x10) & 1) {
  }
  EXPECT_EQ(Board().Chip(0).Array()[0x12340F], 0xAF);
  EXPECT_EQ(Cycle(0x123400, (63 << 8) | 0x01) & 0x06, 0);  // read 64 bytes
  EXPECT_EQ(hw::MmioRead8(kBar + 0x10 + 3), 0xA3);
  // Byte 16 lies just past the 16 written, so it still has its erased value.
  EXPECT_EQ(hw::MmioRead8(kBar + 0x10 + 16), 0xFF);
  Cycle(0x123456, 0x0007);  // 4 KB erase of the block holding the address
  while (Cycle(0, 0x0011), hw::MmioRead8(kBar + 0x10) & 1) {
  }
  EXPECT_EQ(Board().Chip(0).Array()[0x12340F], 0xFF);
  // The status cycles polled after the erase add no events, so the erase is still the last one.
  // Its address is recorded rounded down, 0x123456 to 0x123000.
  EXPECT_EQ(Board().Controller().Events().back().kind, SpiEvent::Kind::Erase4k);
  EXPECT_EQ(Board().Controller().Events().back().address, 0x123000u);
}

TEST_F(SpiControllerTest, StatusWritesAreRefusedWhileDisabled) {
  spec_.controller.statusWritesDisabled = true;
  spec_.chips[0].statusAtPowerOn = 0x1C;
  Board();
  EXPECT_TRUE(hw::MmioRead16(kBar + 0x04) & 0x0800);
  // The data register carries the new status value. Zero would lift the 0x1C protection if the
  // cycle were let through.
  hw::MmioWrite8(kBar + 0x10, 0x00);
  EXPECT_EQ(Cycle(0, 0x000F) & 0x02, 0x02);  // cycle error
  EXPECT_EQ(Board().Chip(0).Status(), 0x1C);
  Cycle(0, 0x0011);
  EXPECT_EQ(hw::MmioRead8(kBar + 0x10), 0x1C);
}

TEST_F(SpiControllerTest, RegionsComeFromTheDescriptor) {
  spec_.controller.altBiosRegion = 0x0FFF0400;
  Board();
  // A region register holds the limit's bits 12 and up in its high half and the base's in its low
  // half. Region 2, 0x800000 to 0x8FFFFF, therefore reads 0x08FF0800. An absent region has base
  // 0x7FFF above limit 0.
  EXPECT_EQ(hw::MmioRead32(kBar + 0x54), 0x00000000u);  // region 0: [0, 0xFFF]
  EXPECT_EQ(hw::MmioRead32(kBar + 0x58), 0x0FFF0001u);  // region 1: [0x1000, 0xFFFFFF]
  EXPECT_EQ(hw::MmioRead32(kBar + 0x5C), 0x08FF0800u);  // region 2
  EXPECT_EQ(hw::MmioRead32(kBar + 0x60), 0x00007FFFu);  // absent
  EXPECT_EQ(hw::MmioRead32(kBar + 0xE0), 0x00007FFFu);  // region 12
  EXPECT_TRUE(hw::MmioRead32(kBar + 0x00) & 0x80000000u);
  EXPECT_EQ(hw::MmioRead32(kBar + 0x6C), 0x0FFF0400u);
  hw::MmioWrite32(kBar + 0x58, 0);  // read-only
  EXPECT_EQ(hw::MmioRead32(kBar + 0x58), 0x0FFF0001u);
  // Register 0xB4 selects a descriptor dword and 0xB8 returns it. Bits 12 and up of the index pick
  // the section and the low bits a byte offset in it, so 0x2000 + 4 is the second dword of section
  // 2, equal to register 0x58.
  hw::MmioWrite32(kBar + 0xB4, 0);
  EXPECT_EQ(hw::MmioRead32(kBar + 0xB8), 0x0FF0A55Au);
  hw::MmioWrite32(kBar + 0xB4, 4);
  EXPECT_EQ((hw::MmioRead32(kBar + 0xB8) >> 8) & 3, 0u);  // one component
  hw::MmioWrite32(kBar + 0xB4, 0x1000);
  // The density code counts doublings of 512 KB: 512 KB << 5 is 16 MB.
  EXPECT_EQ(hw::MmioRead32(kBar + 0xB8) & 0xF, 5u);  // 16 MB
  hw::MmioWrite32(kBar + 0xB4, 0x2000 + 4);
  EXPECT_EQ(hw::MmioRead32(kBar + 0xB8), 0x0FFF0001u);  // region section, region 1
}

TEST_F(SpiControllerTest, NamedFaultsMakeRegistersDisagreeWithTheDescriptor) {
  // Region 1 is made to look absent in its register, and the dword that normally gives the
  // descriptor signature reads as all ones.
  Board().Controller().OverrideRegion(1, 0x00007FFF);
  Board().Controller().OverrideObservability(0, 0xFFFFFFFF);
  Board().Controller().PowerOn();
  EXPECT_EQ(hw::MmioRead32(kBar + 0x58), 0x00007FFFu);
  hw::MmioWrite32(kBar + 0xB4, 0);
  EXPECT_EQ(hw::MmioRead32(kBar + 0xB8), 0xFFFFFFFFu);
}

TEST_F(SpiControllerTest, ADeniedRegionGivesAnAccessErrorAndChangesNothing) {
  // Bit n denies region n, so this covers the region SetUp places at 0x800000.
  spec_.controller.deniedRegions = 1u << 2;
  Board();
  // Zeros make an unwanted erase visible, since it would leave 0xFF.
  std::fill_n(Board().Chip(0).Array().begin() + 0x800000, 0x1000, 0);
  EXPECT_EQ(Cycle(0x800000, 0x0007) & 0x05, 0x05);  // done with access error
  EXPECT_EQ(Board().Chip(0).Array()[0x800000], 0x00);
  EXPECT_EQ(Board().Chip(0).Counters().erases4k, 0u);
}

TEST_F(SpiControllerTest, ACycleThatNeverCompletes) {
  Board().Controller().HangCycles(true);
  unsigned polls = 0;
  uint8_t status = Cycle(0, 0x020D, &polls);
  // 1000 is the limit in Cycle, not a property of the controller.
  EXPECT_EQ(polls, 1000u);
  EXPECT_EQ(status & 0x21, 0x20);
  hw::MmioWrite16(kBar + 0x06, 0x020D);  // a go while busy is ignored
  EXPECT_EQ(Board().Controller().IgnoredGoWrites(), 1u);
}

TEST_F(SpiControllerTest, SoftwareSequencingRunsTheMenuUnlessItIsLocked) {
  spec_.chips[0].sst26 = true;
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked);
    // Drops the board of the previous pass, so that the new lock setting and a freshly locked chip
    // take effect.
    Rebuild();
    spec_.controller.opcodeMenuLocked = locked;
    Board();
    // Entry 7 of the opcode menu, one byte per entry from 0xA8. When the menu is locked the write
    // is dropped and the entry stays 0x00.
    hw::MmioWrite8(kBar + 0xAF, 0x98);
    EXPECT_EQ(hw::MmioRead8(kBar + 0xAF), locked ? 0x00 : 0x98);
    hw::MmioWrite8(kBar + 0xA7, 0x40);  // entry 7: write without address
    // Bit 1 starts the cycle and bits 4 to 6 choose the menu entry, here 7.
    hw::MmioWrite16(kBar + 0xA1, 0x0072);
    EXPECT_EQ(hw::MmioRead8(kBar + 0xA0) & 0x05, 0x01);
    // Bit meanings differ from the hardware sequencing status: here 0x01 is busy and 0x04 is done.
    while ((hw::MmioRead8(kBar + 0xA0) & 0x05) == 0x01) {
    }
    EXPECT_EQ(hw::MmioRead8(kBar + 0xA0) & 0x04, 0x04);
    hw::MmioWrite8(kBar + 0xA0, 0x1C);
    EXPECT_EQ(hw::MmioRead8(kBar + 0xA0), 0x00);
    // The cycle completes in both passes, so completion alone proves nothing. Only the pass that
    // could store 0x98 in the menu unlocks the chip.
    EXPECT_EQ(Board().Chip(0).Sst26Locked(), locked);
  }
}

TEST_F(SpiControllerTest, VsccAndTheParameterTable) {
  Board();
  EXPECT_TRUE(hw::MmioRead32(kBar + 0xC4) & (1u << 29));
  hw::MmioWrite32(kBar + 0xC4, 0x2005);
  EXPECT_EQ(hw::MmioRead32(kBar + 0xC4), 0x2005u | (1u << 29));  // bit 29 is the hardware's
  // The event keeps the value as written, without the bit 29 that reads add.
  EXPECT_EQ(Board().Controller().Events().back().value, 0x2005u);
  hw::MmioWrite32(kBar + 0xCC, 0);
  EXPECT_EQ(hw::MmioRead32(kBar + 0xD4), 0x50444653u);  // "SFDP"
}

TEST_F(SpiControllerTest, SfdpCyclesPlainShiftedAndRefused) {
  Board();
  Cycle(0, 0x3F0B);
  EXPECT_EQ(hw::MmioRead32(kBar + 0x10), 0x50444653u);
  Board().Controller().ShiftSfdp(true);
  Cycle(0, 0x3F0B);
  // With the shift on, the signature starts one byte later in the data registers, at 0x11.
  EXPECT_EQ(hw::MmioRead32(kBar + 0x11), 0x50444653u);
  Board().Controller().ShiftSfdp(false);
  Board().Controller().RefuseSfdpCycles(true);
  // Clears what the earlier cycles left, so the final zero shows that a refused cycle delivers no
  // data.
  hw::MmioWrite32(kBar + 0x10, 0);
  EXPECT_EQ(Cycle(0, 0x3F0B) & 0x02, 0x02);
  EXPECT_EQ(hw::MmioRead32(kBar + 0x10), 0u);
}

TEST_F(SpiControllerTest, StatusCyclesGoToTheComponentTheAddressSelects) {
  // Two 16 MB components put the second chip at 0x1000000. Its power-on status of 0x0C differs
  // from the first chip's 0x00, which shows which of them answered.
  spec_.image.componentSizes = {16 * kMB, 16 * kMB};
  spec_.image.regions[1] = FlashRegion{0x1000, 32 * kMB - 1};
  spec_.chips = {{.jedecId = 0x1840EF}, {.jedecId = 0x1840EF, .statusAtPowerOn = 0x0C}};
  Board();
  Cycle(0x1000000, 0x0011);
  EXPECT_EQ(hw::MmioRead8(kBar + 0x10), 0x0C);
  Cycle(0x0, 0x0011);
  EXPECT_EQ(hw::MmioRead8(kBar + 0x10), 0x00);
}

TEST(FlashImage, RefusesImpossibleDescriptions) {
  std::string error;
  FlashImageSpec sizes;
  // 3 MB is not 512 KB times a power of two, so no density code can express it. Refusal is an
  // empty image plus a message.
  sizes.componentSizes = {3u << 20};
  EXPECT_TRUE(BuildFlashImage(sizes, &error).empty());
  EXPECT_NE(error.find("512 KB"), std::string::npos);
  FlashImageSpec region;
  // Region fields keep only address bits 12 and up, so a base of 0x800 cannot be stored.
  region.regions[3] = FlashRegion{0x800, 0xFFF};
  EXPECT_TRUE(BuildFlashImage(region, &error).empty());
  FlashImageSpec table;
  table.vscc = {{0x1840EF, 0x2005}, {0x1740C8, 0x2025}};
  std::vector<uint8_t> image = BuildFlashImage(table, &error);
  ASSERT_FALSE(image.empty());
  // The byte holds the table address divided by 16. Each entry takes two dwords, so the second
  // begins at 0xD08 with the low byte of 0x1740C8.
  EXPECT_EQ(image[0xEFC], 0xD0);  // table at 0xD00
  EXPECT_EQ(image[0xEFD], 4);     // four dwords
  EXPECT_EQ(image[0xD08], 0xC8);
}

}  // namespace
