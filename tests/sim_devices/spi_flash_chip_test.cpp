// The NOR flash chip model, command by command.
#include <gtest/gtest.h>

#include "sim/devices/spi_flash_chip.h"

namespace {

using sim::devices::SpiFlashChip;

constexpr uint32_t kSize = 1u << 20;

// Polls with ReadStatus because those reads are what move a busy operation towards its end; Status
// only looks. The limit of 100 keeps a part that stays busy from hanging the test.
void WaitIdle(SpiFlashChip &chip) {
  for (int i = 0; i < 100 && (chip.ReadStatus() & 1); ++i) {
  }
}

TEST(SpiFlashChip, ProgramsAndIntoTheArrayAndWrapWithinThePage) {
  SpiFlashChip chip({.jedecId = 0x1440EF, .size = kSize});
  EXPECT_EQ(chip.ReadJedecId(), 0x1440EFu);
  uint8_t data[8] = {0x0F, 0xF0, 0x00, 0x55, 1, 2, 3, 4};
  chip.WriteEnable();
  // data[0] to data[3] fill 0x1FC to 0x1FF, and data[4], which is 1, lands at 0x100. Address
  // 0x200, in the next page, must stay erased.
  EXPECT_TRUE(chip.Program(0x1FC, data, 8));  // 4 bytes to the page end, 4 wrap to its start
  EXPECT_TRUE(chip.Status() & 1);
  WaitIdle(chip);
  EXPECT_EQ(chip.Array()[0x1FC], 0x0F);
  EXPECT_EQ(chip.Array()[0x100], 1);
  EXPECT_EQ(chip.Array()[0x200], 0xFF);
  // A program uses up the write enable, so every further one needs its own.
  chip.WriteEnable();
  uint8_t more = 0xF3;
  EXPECT_TRUE(chip.Program(0x1FC, &more, 1));
  WaitIdle(chip);
  // The old and new values are ANDed: 0x0F & 0xF3 = 0x03.
  EXPECT_EQ(chip.Array()[0x1FC], 0x03);  // programming only clears bits
}

TEST(SpiFlashChip, WritesNeedWriteEnableAndAnIdlePart) {
  // Two status reads will report busy after a program and the third reports idle. The Status calls
  // in between do not use any of them up.
  SpiFlashChip chip({.size = kSize, .programBusyReads = 2});
  uint8_t byte = 0;
  EXPECT_FALSE(chip.Program(0, &byte, 1));  // no write enable
  chip.WriteEnable();
  EXPECT_TRUE(chip.Status() & 2);
  EXPECT_TRUE(chip.Program(0, &byte, 1));
  EXPECT_FALSE(chip.Status() & 2);  // taken by the program
  chip.WriteEnable();               // ignored while busy
  EXPECT_FALSE(chip.Program(1, &byte, 1));
  // Neither this initial 0 nor the programmed 0x00 can be mistaken for the 0xFF that a busy part
  // returns.
  uint8_t read = 0;
  chip.Read(0, &read, 1);
  EXPECT_EQ(read, 0xFF);  // the part does not answer reads while it works
  EXPECT_EQ(chip.ReadStatus() & 1, 1);
  EXPECT_EQ(chip.ReadStatus() & 1, 1);
  EXPECT_EQ(chip.ReadStatus() & 1, 0);
  chip.Read(0, &read, 1);
  EXPECT_EQ(read, 0x00);
}

TEST(SpiFlashChip, ErasesTheAlignedBlockHoldingTheAddress) {
  SpiFlashChip chip({.size = kSize});
  // Starting from zeros makes the exact limits of each erase visible, as only erased bytes become
  // 0xFF.
  std::fill(chip.Array().begin(), chip.Array().end(), 0);
  chip.WriteEnable();
  // The address is rounded down to the erase size: 0x12345 gives 0x12000 to 0x12FFF, and 0x2ABCD
  // with 64 KB gives 0x20000 to 0x2FFFF. The bytes just outside must stay 0.
  EXPECT_TRUE(chip.Erase(0x12345, 0x1000));
  WaitIdle(chip);
  EXPECT_EQ(chip.Array()[0x11FFF], 0x00);
  EXPECT_EQ(chip.Array()[0x12000], 0xFF);
  EXPECT_EQ(chip.Array()[0x12FFF], 0xFF);
  EXPECT_EQ(chip.Array()[0x13000], 0x00);
  chip.WriteEnable();
  EXPECT_TRUE(chip.Erase(0x2ABCD, 0x10000));
  WaitIdle(chip);
  EXPECT_EQ(chip.Array()[0x20000], 0xFF);
  EXPECT_EQ(chip.Array()[0x2FFFF], 0xFF);
  EXPECT_EQ(chip.Array()[0x30000], 0x00);
}

TEST(SpiFlashChip, BlockProtectionRefusesWritesToProtectedBlocks) {
  // BP sits in status bits 2 to 4 and TB in bit 5. BP=1 protects 1/64 of the part, 0x4000 bytes
  // here, and each step doubles it, so BP=6 gives 32/64, or 0x80000 bytes. 7 covers the whole
  // part.
  struct Case {
    uint8_t status;
    uint32_t address;
    bool refused;
  } cases[] = {
      {0x00, kSize - 1, false},
      {0x04, kSize - 1, true},  // BP=1: top 1/64
      {0x04, kSize - kSize / 64 - 1, false},
      {0x18, 0x80000, true},  // BP=6: top half
      {0x18, 0x7FFFF, false},
      {0x24, 0x0, true},  // TB: the bottom 1/64
      {0x24, kSize - 1, false},
      {0x1C, 0, true},  // BP=7: all
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.status) << " " << c.address);
    // A new chip for each case, so that an earlier program cannot affect the array byte checked at
    // the end.
    SpiFlashChip chip({.size = kSize, .statusAtPowerOn = c.status});
    uint8_t byte = 0;
    chip.WriteEnable();
    EXPECT_EQ(chip.Program(c.address, &byte, 1), !c.refused);
    WaitIdle(chip);
    EXPECT_EQ(chip.Array()[c.address], c.refused ? 0xFF : 0x00);
  }
}

TEST(SpiFlashChip, StatusWritesLiftProtection) {
  SpiFlashChip chip({.size = kSize, .statusAtPowerOn = 0x1C});
  EXPECT_FALSE(chip.WriteStatus(0));  // no write enable
  chip.WriteEnable();
  // Clears the protection bits in 0x1C and also tries to set bits 0 and 1, which must not be
  // stored.
  EXPECT_TRUE(chip.WriteStatus(0x03));
  WaitIdle(chip);
  EXPECT_EQ(chip.Status(), 0x00);  // busy and write-enable are the part's own bits
  EXPECT_FALSE(chip.Protected(0));
}

TEST(SpiFlashChip, Sst26PartsStayLockedUntilTheGlobalUnlock) {
  SpiFlashChip chip({.jedecId = 0x4326BF, .size = kSize, .sst26 = true});
  uint8_t byte = 0;
  chip.WriteEnable();
  EXPECT_FALSE(chip.Program(0, &byte, 1));
  // 0x06 is the ordinary write enable opcode; it must not lift the lock that 0x98 does.
  chip.Opcode(0x06);
  EXPECT_TRUE(chip.Sst26Locked());
  chip.Opcode(0x98);
  EXPECT_FALSE(chip.Sst26Locked());
  chip.WriteEnable();
  EXPECT_TRUE(chip.Program(0, &byte, 1));
}

TEST(SpiFlashChip, ServesItsSfdpSpace) {
  // The table is built with the same size as the chip, since its density field is compared with
  // kSize below.
  SpiFlashChip chip({.size = kSize, .sfdp = sim::devices::BuildSfdp({.sizeBytes = kSize})});
  uint8_t header[16];
  chip.ReadSfdp(0, header, 16);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(header), 4), "SFDP");
  EXPECT_EQ(header[5], 1);   // major revision
  EXPECT_EQ(header[10], 1);  // basic table major revision
  // The table is found through the 24-bit little-endian pointer in the header, not at an assumed
  // offset.
  uint32_t pointer = header[12] | header[13] << 8 | header[14] << 16;
  uint8_t table[8];
  chip.ReadSfdp(pointer, table, 8);
  // The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted
  // by 24 does not fit a signed int.
  uint32_t dword1 = table[0] | table[1] << 8 | table[2] << 16 | uint32_t(table[3]) << 24;
  uint32_t density = table[4] | table[5] << 8 | table[6] << 16 | uint32_t(table[7]) << 24;
  EXPECT_EQ((dword1 >> 8) & 0xFF, 0x20u);
  EXPECT_TRUE(dword1 & (1u << 22));
  // Density is stored as the number of bits less one: 1 MB gives 0x7FFFFF.
  EXPECT_EQ(density, kSize * 8 - 1);
  SpiFlashChip none({.size = kSize});
  // header[0] still holds the 'S' read earlier, so 0xFF has to come from this read of a chip with
  // no table.
  none.ReadSfdp(0, header, 4);
  EXPECT_EQ(header[0], 0xFF);
}

TEST(SpiFlashChip, FaultsOnDemand) {
  SpiFlashChip chip({.size = kSize});
  // Zeros over the first 128 KB let each fault show as a byte that fails to become 0xFF.
  std::fill(chip.Array().begin(), chip.Array().begin() + 0x20000, 0);
  chip.NeverErase(0x1000);
  // The second argument selects the bits and the third gives their stuck value. Only the byte at
  // 0x3000 is affected; its neighbour erases to 0xFF.
  chip.StickBits(0x3000, 0x01, 0x00);
  chip.Ignore64kErase(true);
  chip.WriteEnable();
  EXPECT_TRUE(chip.Erase(0x0, 0x10000));  // accepted, but does nothing
  WaitIdle(chip);
  EXPECT_EQ(chip.Peek(0), 0x00);
  // Erases of 4 KB still work while 64 KB ones are ignored, so block 0 is the normal case beside
  // the two faulty blocks.
  for (uint32_t block : {0x0000u, 0x1000u, 0x3000u}) {
    chip.WriteEnable();
    chip.Erase(block, 0x1000);
    WaitIdle(chip);
  }
  EXPECT_EQ(chip.Peek(0x0000), 0xFF);
  EXPECT_EQ(chip.Peek(0x1000), 0x00);  // never erases
  EXPECT_EQ(chip.Peek(0x3000), 0xFE);  // bit 0 stuck at 0
  EXPECT_EQ(chip.Peek(0x3001), 0xFF);
}

}  // namespace
