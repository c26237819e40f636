// FlashInterface routing: outside SMM everything goes to the part; in SMM,
// with the BIOS Guard flash service found through the SMM system table,
// writes and erases go to the service, are retried, and are verified by
// reading the flash back through the part.
#include "flash_fixture.h"
#include "sim/components/bios_guard_flash_service.h"
#include "sim/components/smm_base2.h"
#include "sim/platform.h"

namespace flash_test {
namespace {

using bootselect::FlashInterface;

class RoutingTest : public FlashTest {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<sim::Platform>();  // resets the hardware registry: first
    FlashTest::SetUp();
    // 32 MB so that 0xFE000000..0xFEFFFFFF holds flash too.
    spec_.image.componentSizes = {16 * kMB, 16 * kMB};
    spec_.image.regions[1] = sim::devices::FlashRegion{0x1000, 0x1FFFFFF};
    spec_.chips = {{.jedecId = kWinbond16MB}, {.jedecId = kWinbond16MB}};
  }
  void TearDown() override {
    service_.reset();
    smm_.reset();
    FlashTest::TearDown();
    platform_.reset();
  }
  // Identifies the part, then gives the layer what start-up step 4 gives it
  // in SMM: the system table and the bounds of the BIOS region.
  FlashInterface *InSmm(bool withService = true) {
    FlashInterface *flash = Identify();
    smm_ = std::make_unique<sim::components::SmmBase2>(*platform_, true);
    service_ = std::make_unique<sim::components::BiosGuardFlashServiceModel>(Spi());
    if (withService) smm_->AddSmmProtocol(BiosGuardFlashServiceGuid, service_->Interface());
    S().Smst = smm_->Table();
    S().EntryBiosBase = 0x1000;
    S().EntryBiosLimit = 0x1FFFFFF;
    return flash;
  }
  unsigned ServiceCalls(const std::string &what) {
    unsigned n = 0;
    for (const auto &c : service_->Calls()) n += c.what == what;
    return n;
  }

  std::unique_ptr<sim::Platform> platform_;
  std::unique_ptr<sim::components::SmmBase2> smm_;
  std::unique_ptr<sim::components::BiosGuardFlashServiceModel> service_;
  uint8_t data_[64] = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(RoutingTest, OutsideSmmWritesAndErasesGoToThePart) {
  FlashInterface *flash = Identify();
  std::fill_n(Chip(1).Array().begin() + 0xFF0000, 0x1000, 0);
  EXPECT_EQ(flash->Erase(0xFFFF0000, 0x1000, TRUE), EFI_SUCCESS);
  UINT32 length = 8;
  EXPECT_TRUE(flash->Write(0xFFFF0000, data_, &length, TRUE));
  EXPECT_EQ(Chip(1).Counters().erases4k, 1u);
  EXPECT_EQ(Chip(1).Counters().programs, 1u);
  EXPECT_FALSE(bootselect::BiosGuardServiceAvailable());
}

TEST_F(RoutingTest, InSmmWithoutTheServiceEverythingGoesToThePart) {
  FlashInterface *flash = InSmm(false);
  UINT32 length = 8;
  EXPECT_TRUE(flash->Write(0xFFFF0000, data_, &length, TRUE));
  EXPECT_EQ(Chip(1).Counters().programs, 1u);
  EXPECT_TRUE(service_->Calls().empty());
  EXPECT_EQ(smm_->Calls().back().what, "SmmLocateProtocol");
  EXPECT_EQ(smm_->Calls().back().status, EFI_NOT_FOUND);
}

TEST_F(RoutingTest, WithTheServiceErasesAlwaysTakeTheBiosGuardPath) {
  FlashInterface *flash = InSmm();
  std::fill_n(Chip(1).Array().begin() + 0xFE0000, 0x2000, 0);
  std::fill_n(Chip(0).Array().begin() + 0x800000, 0x1000, 0);
  EXPECT_EQ(flash->Erase(0xFFFE0000, 0x2000, TRUE), EFI_SUCCESS);
  EXPECT_EQ(flash->Erase(0xFE800000, 0x1000, TRUE), EFI_SUCCESS);  // even where writes go direct
  EXPECT_EQ(ServiceCalls("BgErase"), 3u);
  EXPECT_EQ(ServiceCalls("BgExecute"), 3u);
  EXPECT_EQ(Chip(1).Counters().erases4k, 2u);  // two blocks of chip 1 through the service
  EXPECT_EQ(Chip(1).Array()[0xFE0000], 0xFF);
  EXPECT_EQ(Chip(0).Array()[0x800000], 0xFF);
  EXPECT_TRUE(flash->EraseBlock(0xFFFD0000));
  EXPECT_EQ(ServiceCalls("BgErase"), 4u);
}

TEST_F(RoutingTest, WritesOutsideTheProtectedRangesInTheLowWindowGoDirect) {
  FlashInterface *flash = InSmm();
  UINT32 ranges[] = {0xFF0000, 0x1000000};  // one pair: n = 0
  S().ProtectedRanges = ranges;
  S().ProtectedRangeCount = 0;
  struct Case {
    UINTN address;
    bool biosGuard;
  } cases[] = {
      {0xFEFF0000, true},   // linear 0xFF0000: protected
      {0xFE800000, false},  // unprotected, in 0xFE000000..0xFEFFFFFF
      {0xFF800000, true},   // unprotected, but above that window
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    unsigned before = ServiceCalls("BgWrite");
    UINT32 length = 8;
    EXPECT_TRUE(flash->Write(c.address, data_, &length, TRUE));
    EXPECT_EQ(ServiceCalls("BgWrite") - before, c.biosGuard ? 1u : 0u);
  }
  S().ProtectedRanges = nullptr;
}

TEST_F(RoutingTest, TheSmallOperationsAreAnsweredWithoutTouchingTheController) {
  FlashInterface *flash = InSmm();
  ASSERT_TRUE(bootselect::BiosGuardServiceAvailable());
  uint64_t accesses = hw::host::Registry::Instance().AccessCount();
  EXPECT_TRUE(flash->Unprotect(0xFFFF0000, 0, TRUE));
  EXPECT_TRUE(flash->RefreshControllerBase());
  EXPECT_TRUE(flash->TryAcquire());
  EXPECT_TRUE(flash->Release());
  EXPECT_EQ(hw::host::Registry::Instance().AccessCount(), accesses);
  EXPECT_EQ(S().Busy, 0);
  // Reads and the erase block sizes are the part's in SMM too.
  Chip(1).Array()[0xFFFFF0] = 0x5A;
  UINT8 byte = 0;
  UINT32 length = 1;
  EXPECT_EQ(flash->Read(0xFFFFFFF0, &byte, &length, TRUE), 1u);
  EXPECT_EQ(byte, 0x5A);
  UINT32 *list = nullptr;
  UINT32 count = 0;
  EXPECT_TRUE(flash->GetEraseBlockSizes(&list, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(service_->Calls().empty());
}

TEST_F(RoutingTest, AFailedExecutionIsRequestedOnceMore) {
  FlashInterface *flash = InSmm();
  struct Case {
    unsigned failures, drops;
    bool written;
    unsigned writes;
  } cases[] = {
      {1, 0, true, 2},   // one failed BgExecute: request and execute again
      {2, 0, false, 2},  // the second failure ends the write
      {0, 2, true, 3},   // executions that do nothing: the read-back retries
      {0, 3, false, 3},  // three failed verifications
  };
  UINTN address = 0xFFFF0000;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.failures << " failures, " << c.drops << " drops");
    service_->FailExecutions(c.failures);
    service_->DropExecutions(c.drops);
    unsigned before = ServiceCalls("BgWrite");
    UINT32 length = 64;
    EXPECT_EQ(flash->Write(address, data_, &length, TRUE), c.written);
    EXPECT_EQ(length, c.written ? 0u : 64u);
    EXPECT_EQ(ServiceCalls("BgWrite") - before, c.writes);
    address += 0x1000;
  }
}

TEST_F(RoutingTest, BiosGuardRequestsPastTheFlashOrOffBlocksAreRefusedBeforeAnyCall) {
  FlashInterface *flash = InSmm();
  UINT32 length = 64;
  EXPECT_FALSE(flash->Write(0xFFFFFFF0, data_, &length, TRUE));  // would run past the highest limit
  EXPECT_EQ(flash->Erase(0xFFFFF800, 0x1000, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash->Erase(0xFFFF0000, 0x800, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash->Erase(0xFFFF0000, 0, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(service_->Calls().empty());
}

TEST_F(RoutingTest, ABlockThatNeverErasesIsADeviceErrorAfterThreeAttempts) {
  FlashInterface *flash = InSmm();
  Chip(1).NeverErase(0xFF0000);
  std::fill_n(Chip(1).Array().begin() + 0xFF0000, 0x1000, 0);
  EXPECT_EQ(flash->Erase(0xFFFF0000, 0x1000, TRUE), EFI_DEVICE_ERROR);
  EXPECT_EQ(ServiceCalls("BgErase"), 3u);
}

TEST_F(RoutingTest, WithoutAPartTheBiosGuardReadBackFails) {
  FlashInterface *flash = InSmm();
  S().PartOps = nullptr;
  UINT32 length = 8;
  EXPECT_FALSE(flash->Write(0xFFFF0000, data_, &length, TRUE));
  EXPECT_EQ(ServiceCalls("BgWrite"), 3u);
  EXPECT_EQ(Chip(1).Array()[0xFF0000], data_[0]);  // written, but not confirmed
}

// A runtime services table whose ConvertPointer moves addresses by a fixed
// offset, and records what it was given.
struct VirtualMap {
  static inline std::vector<void **> converted;
  static EFI_STATUS EFIAPI Convert(UINTN disposition, void **address) {
    if (disposition != 0 || address == nullptr) return EFI_INVALID_PARAMETER;
    converted.push_back(address);
    *address = static_cast<uint8_t *>(*address) + 0x7F00000000ull;
    return EFI_SUCCESS;
  }
};

TEST_F(RoutingTest, VirtualAddressChangeConvertsTheControllerBaseAndShiftsTranslation) {
  Identify();
  EFI_RUNTIME_SERVICES runtime{};
  runtime.ConvertPointer = VirtualMap::Convert;
  VirtualMap::converted.clear();
  bootselect::gFlashInterface.VirtualAddressChange(&runtime);  // the interface's position 9 does nothing
  EXPECT_TRUE(VirtualMap::converted.empty());
  EXPECT_FALSE(S().VirtualMode);

  bootselect::gFlashPartOps.VirtualAddressChange(&runtime);
  EXPECT_TRUE(S().VirtualMode);
  ASSERT_EQ(VirtualMap::converted.size(), 1u);
  EXPECT_EQ(VirtualMap::converted[0], reinterpret_cast<void **>(&bootselect::gFlashPartOps.ControllerBase));
  EXPECT_EQ(bootselect::gFlashPartOps.ControllerBase, 0x7FFE010000ull);
  // With the window mapped at a virtual address, its addresses translate as
  // the physical ones did.
  bootselect::gFlashPartOps.FlashWindowBase = 0x7FFF000000ull;
  UINT32 linear = 0;
  EXPECT_EQ(bootselect::TranslateToFlashAddress(0x7FFFFFF000ull, &linear), EFI_SUCCESS);
  EXPECT_EQ(linear, 0x1FFF000u);
}

}  // namespace
}  // namespace flash_test
