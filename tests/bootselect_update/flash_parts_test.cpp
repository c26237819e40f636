// Identification of every known flash part: the JEDEC ID the chip answers
// goes in, the part record that the probes leave comes out.
#include <set>
#include <string>

#include "bootselect/update/flash_parts.h"
#include "flash_fixture.h"

namespace flash_test {
namespace {

constexpr uint32_t KB = 1024;

using bootselect::Probe;

// One row of expectations: the ID the modelled chip answers, the probe that should recognise it,
// and what that probe should leave in the ops record and the descriptor. The last three members
// have defaults, so a row spells them out only where its part departs from them.
struct PartCase {
  Probe probe;
  // Manufacturer in the low byte, device type in the middle, capacity code on top: 0x1740EF is
  // manufacturer 0xEF, type 0x40, code 0x17.
  uint32_t id;
  const char *name;
  uint32_t size;
  uint32_t eraseBlock;
  uint32_t programUnit;
  // Has to agree with eraseBlock. The 4 KB rows use 0x20, except the PMC one with 0xD7; the 64 KB
  // and 256 KB rows use 0xD8, and the 256-byte row uses 0xDB.
  uint8_t sectorErase = 0x20;
  // Compared with the descriptor's BlockEraseOpcode. Two rows expect 0xFF here instead of the
  // default.
  uint8_t byte6 = 0xD8;
  // An int rather than a byte, so that -1 stays distinct from 0, which several rows really expect.
  int byte14 = -1;  // -1: the probe template's
};

// Template byte 14 (status-write enable) of each probe.
int TemplateByte14(Probe probe) {
  // The default branch serves both SST probes; a new probe would silently get 0x50 too unless it
  // is given its own case.
  switch (probe) {
    case Probe::General:
      return 0x00;
    case Probe::AtmelAdesto:
      return 0x39;
    default:
      return 0x50;
  }
}

// Sizes are written out instead of computed from the ID, so the capacity decoding is really
// tested. Often the code is a power of two (0x17 is 23, and 1 << 23 is 8 MB), but not for every
// part: 0x160201 is 8 MB, not 4, and 0x138989 is 8 MB as well. The size can also change the other
// columns: 0x172020 and 0x182020 share manufacturer and type, yet erase in 64 KB and 256 KB
// blocks.
const PartCase kCases[] = {
    // SST 25VF / ESMT: byte-programmed unless the part holds 8 MB or more.
    {Probe::Sst25vfEsmt, 0x4125BF, "SST 25VF Series", 2 * kMB, 4 * KB, 1},
    {Probe::Sst25vfEsmt, 0x4B25BF, "SST 25VF Series", 8 * kMB, 4 * KB, 256},
    {Probe::Sst25vfEsmt, 0x1725BF, "SST 25VF Series", 16 * kMB, 4 * KB, 256},  // 0x17 is not in table S3
    {Probe::Sst25vfEsmt, 0x17208C, "ESMT 25L T Series", 8 * kMB, 4 * KB, 1},
    {Probe::Sst25vfEsmt, 0x16218C, "ESMT 25L B Series", 4 * kMB, 4 * KB, 1, 0x20, 0xD8, 0},
    // general
    {Probe::General, 0x1720C2, "MXIC 25L/U Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1624C2, "MXIC 25L/U Series", 4 * kMB, 4 * KB, 256},
    {Probe::General, 0x1525C2, "MXIC 25L/U Series", 2 * kMB, 4 * KB, 256},
    {Probe::General, 0x195EC2, "MXIC 25L/U Series", 32 * kMB, 4 * KB, 256},
    {Probe::General, 0x1428C2, "MXIC 25R Series", 1 * kMB, 4 * KB, 256},
    {Probe::General, 0x1A75C2, "MXIC 77L/77U Series", 64 * kMB, 4 * KB, 256},
    {Probe::General, 0x182020, "STM/Micron/Numonyx 25P Series", 16 * kMB, 256 * KB, 256, 0xD8},
    {Probe::General, 0x172020, "STM/Micron/Numonyx 25P Series", 8 * kMB, 64 * KB, 256, 0xD8},
    {Probe::General, 0x177020, "STM/Micron/Numonyx 25PF/PX Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x167120, "STM/Micron/Numonyx 25PF/PX Series", 4 * kMB, 4 * KB, 256},
    {Probe::General, 0x148020, "STM/Numonyx 25PE Series", 1 * kMB, 256, 256, 0xDB},
    {Probe::General, 0x19BA20, "Micron/Numonyx 25Q Series", 32 * kMB, 4 * KB, 256},
    {Probe::General, 0x21BB20, "Micron/Numonyx 25Q Series", 128 * kMB, 4 * KB, 256},
    {Probe::General, 0x173820, "XMC 25QU Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x174120, "XMC 25QU Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x185020, "XMC 25QU Series", 16 * kMB, 4 * KB, 256},
    {Probe::General, 0x174020, "XMC 25QH Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1B6020, "XMC 25QH Series", 128 * kMB, 4 * KB, 256},
    {Probe::General, 0x174320, "XMC 25RH Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x174420, "XMC 25RU Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x15201C, "EON 25P Series", 2 * kMB, 64 * KB, 256, 0xD8},
    {Probe::General, 0x17301C, "EON 25F/Q/S/QH/SX Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x16311C, "EON 25F/Q/S/QH/SX Series", 4 * kMB, 4 * KB, 256},
    {Probe::General, 0x17381C, "EON 25F/Q/S/QH/SX Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x18701C, "EON 25F/Q/S/QH/SX Series", 16 * kMB, 4 * KB, 256},
    {Probe::General, 0x10781C, "EON 25F/Q/S/QH/SX Series", 64 * KB, 4 * KB, 256},
    // Spansion 01/02: table S2; at 64 MB the part is the Cypress one.
    {Probe::General, 0x200201, "Cypress 25FS-S Series", 64 * kMB, 256 * KB, 256, 0xD8, 0xFF},
    {Probe::General, 0x180201, "Spansion 25FL Series", 16 * kMB, 64 * KB, 256, 0xD8},
    {Probe::General, 0x160201, "Spansion 25FL Series", 8 * kMB, 64 * KB, 256, 0xD8},
    {Probe::General, 0x172001, "Spansion 25FL(P) Series", 8 * kMB, 64 * KB, 256, 0xD8},
    {Probe::General, 0x174001, "Spansion 25FL(K) Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x186001, "Spansion 25FL(L) Series", 16 * kMB, 4 * KB, 256},
    {Probe::General, 0x4326BF, "SST 26VF Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1730EF, "Winbond 25X/Q Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1740EF, "Winbond 25X/Q Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1650EF, "Winbond 25X/Q Series", 4 * kMB, 4 * KB, 256},
    {Probe::General, 0x1860EF, "Winbond 25X/Q Series", 16 * kMB, 4 * KB, 256},
    {Probe::General, 0x1970EF, "Winbond 25X/Q Series", 32 * kMB, 4 * KB, 256},
    {Probe::General, 0x1771EF, "Winbond 25X/Q Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1580EF, "Winbond 25X/Q Series", 2 * kMB, 4 * KB, 256},
    {Probe::General, 0x178AEF, "Winbond 77Q Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1740C8, "GigaDevice 25Q Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1660C8, "GigaDevice 25Q Series", 4 * kMB, 4 * KB, 256},
    {Probe::General, 0x1767C8, "GigaDevice 25LB Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1747C8, "GigaDevice 25B Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1765C8, "GigaDevice 55WR Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x17609D, "ISSI 25LP Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x17709D, "ISSI 25WP Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x16377F, "AMIC 25L Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x173037, "AMIC 25L/LQ Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x174037, "AMIC 25L/LQ Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x139D7F, "PMC 25LV/LQ Series", 1 * kMB, 4 * KB, 256, 0xD7},
    {Probe::General, 0x1732F8, "FIDELIX 25Q Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1743F8, "FIDELIX 25M Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1740A1, "Fudan FM25Q Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x1728A1, "Fudan FM25W Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x17408C, "ESMT 25L QA/PA Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x17418C, "ESMT 25L QA/PA Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x17400B, "XTX 25F Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x17600B, "XTX 25Q Series", 8 * kMB, 4 * KB, 256},
    {Probe::General, 0x138989, "Intel/Numonyx 25F160/320", 8 * kMB, 64 * KB, 256, 0xD8},
    {Probe::General, 0x118989, "Intel/Numonyx 25F160/320", 2 * kMB, 64 * KB, 256, 0xD8},
    // ATMEL / ADESTO: fixed sizes, whatever the capacity code.
    {Probe::AtmelAdesto, 0x00441F, "ATMEL 26DF041/25DF041", 512 * KB, 4 * KB, 256, 0x20, 0xFF},
    {Probe::AtmelAdesto, 0x17451F, "ATMEL 26DF081/25DF081", 1 * kMB, 4 * KB, 256},
    {Probe::AtmelAdesto, 0x00461F, "ATMEL 26DF161/25DQ161", 2 * kMB, 4 * KB, 256},
    {Probe::AtmelAdesto, 0x00861F, "ATMEL 26DF161/25DQ161", 2 * kMB, 4 * KB, 256},
    {Probe::AtmelAdesto, 0x00471F, "ATMEL 26DF321/25DF321", 4 * kMB, 4 * KB, 256},
    {Probe::AtmelAdesto, 0x00481F, "ATMEL 26DF641/25DF641", 8 * kMB, 4 * KB, 256},
    {Probe::AtmelAdesto, 0x17321F, "ADESTO AT25SF641", 8 * kMB, 4 * KB, 256, 0x20, 0xD8, 0},
    {Probe::AtmelAdesto, 0x17431F, "ADESTO AT25SL641", 8 * kMB, 4 * KB, 256, 0x20, 0xD8, 0},
    {Probe::AtmelAdesto, 0x18421F, "ADESTO AT25SL128A", 16 * kMB, 4 * KB, 256, 0x20, 0xD8, 0},
    // SST 25LF: the old read opcodes, and no controller set-up.
    {Probe::Sst25lf, 0x0044BF, "SST 25LF040", 512 * KB, 4 * KB, 1},
    {Probe::Sst25lf, 0x0080BF, "SST 25LF080", 1 * kMB, 4 * KB, 1},
};

class FlashPartTest : public FlashTest {
 protected:
  // A fresh board whose chip answers `id`; no descriptor, so the size stays
  // the table's.
  void Rebuild(uint32_t id) {
    // Must come first: Board() builds from spec_ only when no board exists, so without the restart
    // the edits below would not reach the chip, and the flash layer would still hold the previous
    // part.
    Restart();
    spec_.image.descriptor = false;
    // The same 1 MB for every ID, while the expected sizes run from 64 KB to 128 MB; a FlashSize
    // taken from here would fail nearly every row.
    spec_.image.componentSizes = {1 * kMB};
    spec_.chips = {{.jedecId = id}};
  }
};

// Runs the whole identification once per row on a fresh machine, then compares the three places
// the result ends up: the ops record, the state and the descriptor. The ASSERT lines leave the
// test at the first bad row, while the EXPECT lines let the remaining rows run.
TEST_F(FlashPartTest, EveryRowOfThePartTableIdentifiesItsParts) {
  for (const PartCase &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "JEDEC ID 0x" << c.id);
    Rebuild(c.id);
    bootselect::FlashInterface *published = Identify();
    ASSERT_EQ(published, &bootselect::gFlashInterface);
    // Every part is published through this one global record, so the pointer only shows that some
    // part was found; the name, size and block checks tell which.
    ASSERT_EQ(S().PartOps, &bootselect::gFlashPartOps);
    EXPECT_STREQ(bootselect::gFlashPartOps.PartName, c.name);
    EXPECT_EQ(S().FlashSize, c.size);
    EXPECT_EQ(bootselect::gFlashPartOps.EraseBlockSize, c.eraseBlock);
    EXPECT_EQ(bootselect::gFlashPartOps.ProgramUnit, c.programUnit);
    EXPECT_EQ(S().JedecId, c.id);
    const bootselect::FlashPartDescriptor &d = S().Descriptor;
    EXPECT_EQ(uint32_t{d.EraseBlockSize}, c.eraseBlock);  // copied: the record is packed
    EXPECT_EQ(uint32_t{d.ProgramUnit}, c.programUnit);
    EXPECT_EQ(d.SectorEraseOpcode, c.sectorErase);
    EXPECT_EQ(d.BlockEraseOpcode, c.byte6);
    bool sst25lf = c.probe == Probe::Sst25lf;
    // An explicit value in the row wins over the probe's template: 0x16218C expects 0, while
    // 0x17208C, from the same probe, leaves -1 and expects 0x50.
    EXPECT_EQ(d.StatusWriteEnableOpcode, c.byte14 >= 0 ? c.byte14 : TemplateByte14(c.probe));
    EXPECT_EQ(d.ReadOpcode, sst25lf ? 0x03 : 0x3B);
    EXPECT_EQ(d.ReadIdOpcode, sst25lf ? 0x90 : 0x9F);
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_EQ(S().Sst26Unlock, std::string(c.name) == "SST 26VF Series");
    // Only its own probe knows the part.
    for (Probe other : {Probe::Sst25vfEsmt, Probe::General, Probe::AtmelAdesto, Probe::Sst25lf}) {
      // Asks the matcher directly, without a board. If two probes accepted the same ID, the part
      // record would depend on which of them ran first.
      bootselect::PartMatch match;
      EXPECT_EQ(bootselect::MatchFlashPart(other, c.id, &match), other == c.probe) << int(other);
    }
    // Every part but the SST 25LF ones has the controller set up (VSCC).
    EXPECT_EQ(EventCount(sim::devices::SpiEvent::Kind::VsccWrite) > 0, !sst25lf);
  }
}

// Guards the case list against the part table: an ID added to a row there fails here until kCases
// has an entry for it. Capacity codes are not covered, only manufacturer and type.
TEST_F(FlashPartTest, EveryIdOfTheTableHasACase) {
  std::set<uint16_t> covered;
  // The cast drops the capacity byte, leaving the form the table's Ids have: 0x1720C2 becomes
  // 0x20C2. Cases differing only in capacity collapse into one entry.
  for (const PartCase &c : kCases) covered.insert(static_cast<uint16_t>(c.id));
  UINTN count = 0;
  const bootselect::FlashPartRow *rows = bootselect::FlashPartRows(&count);
  for (UINTN r = 0; r < count; ++r)
    for (UINT8 i = 0; i < rows[r].IdCount; ++i)
      EXPECT_TRUE(covered.count(rows[r].Ids[i])) << rows[r].Name << " " << std::hex << rows[r].Ids[i];
}

TEST_F(FlashPartTest, AnUnknownIdLeavesNoPartButTheInterfaceIsPublished) {
  Rebuild(0x1712AB);
  bootselect::FlashInterface *published = Identify();
  // Has to be an ASSERT, since the pointer is dereferenced below.
  ASSERT_EQ(published, &bootselect::gFlashInterface);
  EXPECT_EQ(S().PartOps, nullptr);
  // Neither the ID nor the image gives this size: code 0x17 would suggest 8 MB and the component
  // is 1 MB. With no part matched and no descriptor, 16 MB is what the state holds.
  EXPECT_EQ(S().FlashSize, 16 * kMB);
  // Each of the four probes asked the part.
  EXPECT_EQ(Chip().Counters().jedecReads, 4u);
  // Valid arguments throughout, so the refusals below come from the absent part and not from a
  // null pointer or a zero length.
  UINT8 byte = 0;
  UINT32 length = 1;
  UINT32 *list = nullptr;
  UINT32 count = 0;
  // Read and Erase report through EFI_STATUS, the other operations through a plain false. A
  // successful Read returns its byte count in the same type, so callers must test for an error
  // before using the value.
  EXPECT_EQ(published->Read(0xFFFFFFF0, &byte, &length, TRUE), EFI_NOT_READY);
  EXPECT_EQ(published->Erase(0xFFFF0000, 4096, TRUE), EFI_NOT_READY);
  EXPECT_FALSE(published->EraseBlock(0xFFFF0000));
  EXPECT_FALSE(published->Write(0xFFFFFFF0, &byte, &length, TRUE));
  // With a part present, Unprotect returns TRUE even for an address past the highest region; FALSE
  // here therefore means no part.
  EXPECT_FALSE(published->Unprotect(0, 0, FALSE));
  EXPECT_FALSE(published->RefreshControllerBase());
  // Zero is also what a successful acquire returns when a part is present, so this result alone
  // does not tell the two apart; the FALSE from Release does.
  EXPECT_FALSE(published->TryAcquire());
  EXPECT_FALSE(published->Release());
  EXPECT_FALSE(published->GetEraseBlockSizes(&list, &count));
}

TEST_F(FlashPartTest, WithoutBiosGuardNothingIsIdentifiedOrPublished) {
  Rebuild(kWinbond16MB);
  // Goes between Rebuild, whose Restart turns BIOS Guard on again, and Identify, which reads the
  // setting. The ID is a known one, so only the setting can explain the missing part.
  msrs_->SetBiosGuardControl(0);
  EXPECT_EQ(Identify(), nullptr);
  EXPECT_EQ(S().PartOps, nullptr);
  // Zero reads show that the BIOS Guard check precedes the first probe.
  EXPECT_EQ(Chip().Counters().jedecReads, 0u);
}

TEST_F(FlashPartTest, ASecondCallOnlyPublishesAgain) {
  Rebuild(kWinbond16MB);
  ASSERT_NE(Identify(), nullptr);
  unsigned reads = Chip().Counters().jedecReads;
  // Identify starts from a null local pointer each time, so the second call must have stored the
  // interface again. The board is still the same one, which lets the read counter show that no
  // probe was repeated.
  EXPECT_EQ(Identify(), &bootselect::gFlashInterface);
  EXPECT_EQ(Chip().Counters().jedecReads, reads);
}

}  // namespace
}  // namespace flash_test
