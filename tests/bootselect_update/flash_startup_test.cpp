// Start-up steps 4 and 5 through the driver entry: SMM, the BIOS Guard
// protected ranges, the BIOS region bounds, then identification.
#include "bootselect/core/startup.h"
#include "flash_fixture.h"
#include "sim/components/protected_range_hob.h"
#include "sim/components/smm_base2.h"
#include "sim/platform.h"

// Runs the driver entry point on a simulated platform and checks what start-up leaves in the flash
// layer's state. A test first sets its conditions: an SMM component in smm_, a BIOS Guard setting
// in msrs_ or a changed spec_. Boot then builds the board, publishes the HOB if one is given and
// calls the entry. The results are read back through S(), with Ranges turning the copied range
// list into pairs. The conditions have to be in place before Boot, since the entry runs inside it.
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace flash_test {
namespace {

class FlashStartupTest : public FlashTest {
 protected:
  // The platform comes before the base fixture because constructing it resets the hardware
  // registry, which would wipe whatever the fixture had registered.
  void SetUp() override {
    platform_ = std::make_unique<sim::Platform>();
    FlashTest::SetUp();
    spec_.image.regions[1] = sim::devices::FlashRegion{0x200000, 0xFFFFFF};
  }
  // Reverse order of construction: smm_ was built on *platform_, so it goes first and the platform
  // last.
  void TearDown() override {
    smm_.reset();
    FlashTest::TearDown();
    platform_.reset();
  }
  void Boot(std::optional<std::vector<uint8_t>> hob = std::nullopt) {
    Board();
    if (hob) platform_->SetHobList(sim::HobBuilder().GuidHob(BiosGuardProtectedRangeHobGuid, *hob).Build());
    sim::BootEnd end = platform_->RunBoot([&] {
      if (smm_) smm_->Install();
      EFI_HANDLE image = platform_->CreateDriverImage(u"bootselect");
      EXPECT_EQ(BootSelectEntryPoint(image, platform_->SystemTable()), EFI_SUCCESS);
    });
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
    EXPECT_TRUE(platform_->Misuses().empty());
  }
  // ProtectedRangeCount is the index of the last pair, hence the inclusive loop: a count of 1
  // yields pairs 0 and 1. A null list yields an empty vector.
  std::vector<std::pair<uint32_t, uint32_t>> Ranges() {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    if (S().ProtectedRanges == nullptr) return v;
    for (uint32_t i = 0; i <= S().ProtectedRangeCount; ++i)
      v.push_back({S().ProtectedRanges[2 * i], S().ProtectedRanges[2 * i + 1]});
    return v;
  }

  std::unique_ptr<sim::Platform> platform_;
  std::unique_ptr<sim::components::SmmBase2> smm_;
};

TEST_F(FlashStartupTest, WithBiosGuardThePartIsIdentifiedAndTheRangesCopied) {
  smm_ = std::make_unique<sim::components::SmmBase2>(*platform_, false);
  std::vector<std::pair<uint32_t, uint32_t>> ranges = {{0x200000, 0x400000}, {0x800000, 0x900000}};
  Boot(sim::components::ProtectedRangeHobData(ranges));
  EXPECT_EQ(Ranges(), ranges);
  EXPECT_FALSE(S().InSmm);
  EXPECT_EQ(S().Smst, nullptr);  // outside SMM there is no table
  EXPECT_EQ(S().EntryBiosBase, 0x200000u);
  EXPECT_EQ(S().EntryBiosLimit, 0xFFFFFFu);
  EXPECT_EQ(S().BiosLimit, 0u);  // the translation cache is apart: filled on first use
  EXPECT_EQ(S().PartOps, &bootselect::gFlashPartOps);
  EXPECT_EQ(S().Published, &bootselect::gFlashInterface);
  EXPECT_STREQ(bootselect::gFlashPartOps.PartName, "Winbond 25X/Q Series");
}

TEST_F(FlashStartupTest, InSmmTheSystemTableIsKept) {
  smm_ = std::make_unique<sim::components::SmmBase2>(*platform_, true);
  Boot();
  EXPECT_TRUE(S().InSmm);
  EXPECT_EQ(S().Smst, smm_->Table());
}

TEST_F(FlashStartupTest, WithoutBiosGuardOnlyTheSmmQueryIsMade) {
  msrs_->SetBiosGuardEnabled(false);
  smm_ = std::make_unique<sim::components::SmmBase2>(*platform_, true);
  // The HOB is supplied although BIOS Guard is off, so the null ProtectedRanges below shows the
  // list was ignored rather than absent.
  Boot(sim::components::ProtectedRangeHobData({{0, 0x1000}}));
  EXPECT_TRUE(S().InSmm);
  EXPECT_EQ(S().ProtectedRanges, nullptr);
  EXPECT_EQ(S().Smst, nullptr);
  EXPECT_EQ(S().PartOps, nullptr);
  EXPECT_EQ(S().Published, nullptr);
  EXPECT_EQ(Chip().Counters().jedecReads, 0u);
}

TEST_F(FlashStartupTest, TheRangeCopyStaysInsideTheHob) {
  struct Case {
    const char *what;
    std::vector<uint8_t> data;
    // One more than the count, which is a last index: count 2 gives 3 pairs. Count 5 would need 6
    // pairs, finds 3 and gives 0.
    size_t expected;  // pairs copied
  } cases[] = {
      {"count 2, three pairs", sim::components::ProtectedRangeHobData({{1, 2}, {3, 4}, {5, 6}}), 3},
      // The count announces more pairs than the HOB holds: no list.
      {"count 5, three pairs", sim::components::ProtectedRangeHobData({{1, 2}, {3, 4}, {5, 6}}, 5), 0},
      {"too short for the count", sim::components::ProtectedRangeHobData({}, std::nullopt, 0x10), 0},
      // 200 is capped at 63: 64 pairs must be present.
      {"count capped",
       sim::components::ProtectedRangeHobData(std::vector<std::pair<uint32_t, uint32_t>>(64, {7, 8}), 200), 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    platform_->Reboot();
    Boot(c.data);
    EXPECT_EQ(Ranges().size(), c.expected);
  }
}

TEST_F(FlashStartupTest, WithoutADescriptorTheEntryBoundsAreTheTop16Mb) {
  // The BIOS region that SetUp put in spec_ starts at 0x200000, so a base of 0 shows that it was
  // not used.
  spec_.image.descriptor = false;
  Boot();
  EXPECT_EQ(S().EntryBiosBase, 0u);
  EXPECT_EQ(S().EntryBiosLimit, 0xFFFFFFu);
}

TEST_F(FlashStartupTest, EveryEntryStartsTheLayerClean) {
  Boot();
  ASSERT_NE(S().PartOps, nullptr);
  S().Erase64k = FALSE;
  S().BiosLimit = 0x1234FFF;
  platform_->Reboot();
  // With BIOS Guard off the second entry does not identify the part, so it cannot refill the
  // fields. What is checked below therefore holds reset values, not fresh results.
  msrs_->SetBiosGuardEnabled(false);
  Boot();
  EXPECT_EQ(S().PartOps, nullptr);
  EXPECT_TRUE(S().Erase64k);
  EXPECT_EQ(S().BiosLimit, 0u);
  EXPECT_EQ(bootselect::gFlashPartOps.PartName, nullptr);
  EXPECT_EQ(bootselect::gFlashPartOps.EraseBlockSize, 4096u);
}

}  // namespace
}  // namespace flash_test
