// Controller set-up after identification: the component capabilities from
// the descriptor's table or from the part's SFDP data, the SST 26 unlock and
// the flash size the descriptor gives.
#include "flash_fixture.h"

namespace flash_test {
namespace {

using Kind = sim::devices::SpiEvent::Kind;

class ControllerSetupTest : public FlashTest {
 protected:
  // The values written to VSCC0 and VSCC1, in order.
  std::vector<uint32_t> VsccWrites() {
    std::vector<uint32_t> v;
    for (const auto &e : Spi().Events())
      if (e.kind == Kind::VsccWrite) v.push_back(e.value);
    return v;
  }
};

TEST_F(ControllerSetupTest, TheDescriptorTableEntryOfThePartIsWrittenToBothComponents) {
  spec_.image.vscc = {{0x1740C8, 0x11111111}, {kWinbond16MB, 0x2005}};
  Identify();
  EXPECT_EQ(VsccWrites(), (std::vector<uint32_t>{0x2005, 0x2005}));
  EXPECT_EQ(EventCount(Kind::SfdpRead), 0u);
}

TEST_F(ControllerSetupTest, ATableLongerThanOneReadIsSearchedToItsEnd) {
  for (uint32_t i = 0; i < 9; ++i) spec_.image.vscc.push_back({0x100000 + i, i});
  spec_.image.vscc.push_back({kWinbond16MB, 0xCAFE});
  Identify();
  EXPECT_EQ(VsccWrites(), (std::vector<uint32_t>{0xCAFE, 0xCAFE}));
}

TEST_F(ControllerSetupTest, ABlankTableWordLeavesTheRegistersAlone) {
  for (uint32_t word : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(word);
    Restart();
    spec_.image.vscc = {{kWinbond16MB, 0x2005}};
    spec_.image.vsccTableWord = word;
    Identify();
    EXPECT_TRUE(VsccWrites().empty());
    EXPECT_EQ(EventCount(Kind::SfdpRead), 0u);
  }
}

struct SfdpCase {
  uint32_t id;
  uint32_t expected;  // template value and the manufacturer's bits
};

// The base value comes from the part record: erase block (bits 1:0), page
// programming (bit 2), status-write enable 0x50 / 0x39 (bits 3 / 4), the
// sector erase opcode (bits 15:8).
const SfdpCase kSfdpCases[] = {
    {0x1640EF, 0x2005 | 0x20},  // any other manufacturer
    {0x16201C, 0xD807},         // EON: 64 KB blocks, opcode 0xD8, no adjustment
    {0x164020, 0x2005},         // 0x20: none
    {0x16208C, 0x2009},         // 0x8C (SST template): none
    {0x1620C2, 0x2005 | 0x40},  // MXIC
    {0x00461F, 0x2015 | 0x10},  // ATMEL
    {0x00861F, 0x2015 | 0x70},  // ATMEL, device type 0x8x
    {0x0125BF, 0x2009 | 0x80},  // SST, byte-programmed at 2 MB
    {0x164037, 0x2005 | 0x20},  // AMIC type 0x40
    {0x163037, 0x2005},         // AMIC other types
};

TEST_F(ControllerSetupTest, SfdpDataGivesTheValueWithTheManufacturerAdjustment) {
  enum class Delivery { Plain, ShiftedByOne, ParameterTable };
  for (Delivery delivery : {Delivery::Plain, Delivery::ShiftedByOne, Delivery::ParameterTable}) {
    for (const SfdpCase &c : kSfdpCases) {
      SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id << " delivery " << int(delivery));
      Restart();
      spec_.image.vscc = {{0x123456, 1}};  // no entry for the part
      spec_.chips = {{.jedecId = c.id, .sfdp = sim::devices::BuildSfdp({})}};
      Board();
      Spi().ShiftSfdp(delivery == Delivery::ShiftedByOne);
      Spi().RefuseSfdpCycles(delivery == Delivery::ParameterTable);
      Identify();
      ASSERT_NE(S().PartOps, nullptr);
      EXPECT_EQ(VsccWrites(), (std::vector<uint32_t>{c.expected, c.expected}));
      // The parameter table path stops after the first read.
      EXPECT_EQ(EventCount(Kind::SfdpRead), delivery == Delivery::ParameterTable ? 0u : 4u);
    }
  }
}

TEST_F(ControllerSetupTest, SfdpWithoutQuadReadsOrOfAnotherRevisionGivesTheBaseValue) {
  sim::devices::SfdpSpec noQuad, revision2, parameterRevision2, farTable;
  noQuad.quadFastRead = false;
  revision2.sfdpMajor = 2;
  parameterRevision2.parameterMajor = 2;
  farTable.tablePointer = 0xF8;  // table + 16 past the 256 bytes read
  std::vector<std::vector<uint8_t>> sfdps = {sim::devices::BuildSfdp(noQuad),
                                             sim::devices::BuildSfdp(revision2),
                                             sim::devices::BuildSfdp(parameterRevision2),
                                             sim::devices::BuildSfdp(farTable),
                                             {}};
  for (size_t i = 0; i < sfdps.size(); ++i) {
    SCOPED_TRACE(i);
    Restart();
    spec_.image.descriptor = false;  // no table at all
    spec_.chips = {{.jedecId = 0x1640EF, .sfdp = sfdps[i]}};
    Identify();
    EXPECT_EQ(VsccWrites(), (std::vector<uint32_t>{0x2005, 0x2005}));
  }
}

TEST_F(ControllerSetupTest, TwoComponentsOfDensities4And3Make12Mb) {
  spec_.image.componentSizes = {8 * kMB, 4 * kMB};
  spec_.image.regions[1] = sim::devices::FlashRegion{0x1000, 12 * kMB - 1};
  spec_.chips = {{.jedecId = kWinbond16MB}, {.jedecId = kWinbond16MB}};
  Identify();
  EXPECT_EQ(S().FlashSize, 12 * kMB);  // the part table said 16 MB
}

TEST_F(ControllerSetupTest, Sst26PartsAreUnlockedThroughTheOpcodeMenu) {
  spec_.chips = {{.jedecId = 0x4326BF, .sst26 = true}};
  spec_.image.componentSizes = {8 * kMB};
  spec_.image.regions[1] = sim::devices::FlashRegion{0x1000, 8 * kMB - 1};
  Board();
  hw::MmioWrite8(0xFE0100AF, 0x5A);  // what the menu held before
  hw::MmioWrite8(0xFE0100A7, 0x83);
  bootselect::FlashInterface *flash = Identify();
  EXPECT_FALSE(Chip().Sst26Locked());
  EXPECT_EQ(hw::MmioRead8(0xFE0100AF), 0x5A);
  EXPECT_EQ(hw::MmioRead8(0xFE0100A7), 0x83);
  UINT8 byte = 0x42;
  UINT32 length = 1;
  EXPECT_TRUE(flash->Write(0xFFFFF000, &byte, &length, TRUE));
}

TEST_F(ControllerSetupTest, ALockedMenuLeavesAnSst26PartLocked) {
  spec_.chips = {{.jedecId = 0x4326BF, .sst26 = true}};
  spec_.image.componentSizes = {8 * kMB};
  spec_.image.regions[1] = sim::devices::FlashRegion{0x1000, 8 * kMB - 1};
  spec_.controller.opcodeMenuLocked = true;
  bootselect::FlashInterface *flash = Identify();
  EXPECT_TRUE(Chip().Sst26Locked());
  EXPECT_EQ(Chip().Counters().globalUnlocks, 0u);
  UINT8 byte = 0x42;
  UINT32 length = 1;
  EXPECT_FALSE(flash->Write(0xFFFFF000, &byte, &length, TRUE));
}

TEST(BlockProtectionMask, ByManufacturerTypeAndSize) {
  struct Case {
    uint32_t id;
    uint32_t size;
    uint8_t mask;
  } cases[] = {
      {0x00441F, 512 * 1024, 0x0C}, {0x00481F, 8 * kMB, 0x0C},  // every ATMEL / ADESTO part
      {0x173820, 8 * kMB, 0x3C},    {0x174320, 8 * kMB, 0x3C},  {0x176020, 8 * kMB, 0x3C},  {0x177020, 8 * kMB, 0x3C},
      {0x175020, 8 * kMB, 0x3C},    {0x175020, 4 * kMB, 0x1C},  // 20/50 from 8 MB
      {0x174020, 8 * kMB, 0x1C},    {0x17609D, 8 * kMB, 0x3C},  {0x17709D, 8 * kMB, 0x3C},  {0x17409D, 8 * kMB, 0x1C},
      {0x1724C2, 8 * kMB, 0x3C},    {0x1725C2, 8 * kMB, 0x3C},  {0x1728C2, 8 * kMB, 0x3C},  {0x1775C2, 8 * kMB, 0x3C},
      {0x1720C2, 4 * kMB, 0x3C},    {0x1720C2, 2 * kMB, 0x1C},  // C2/20 from 4 MB
      {0x175EC2, 8 * kMB, 0x1C},    {0x1740C8, 8 * kMB, 0x7C},  {0x1760C8, 8 * kMB, 0x7C},  {0x1767C8, 8 * kMB, 0x7C},
      {0x1747C8, 8 * kMB, 0x1C},    {0x1940EF, 32 * kMB, 0x3C}, {0x1840EF, 16 * kMB, 0x1C},  // EF from 32 MB
      {0x1960EF, 32 * kMB, 0x3C},   {0x1970EF, 32 * kMB, 0x3C}, {0x1980EF, 32 * kMB, 0x3C}, {0x1930EF, 32 * kMB, 0x1C},
      {0x1725BF, 16 * kMB, 0x1C},
  };
  for (const Case &c : cases)
    EXPECT_EQ(bootselect::BlockProtectionMask(c.id, c.size), c.mask) << std::hex << c.id << " " << c.size;
}

}  // namespace
}  // namespace flash_test
