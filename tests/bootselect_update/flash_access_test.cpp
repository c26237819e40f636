// Reads, writes and erases of FlashInterface on the modelled controller and
// flash: what reaches the chip, what the window shows, and what is reported.
#include <random>

#include "flash_fixture.h"

namespace flash_test {
namespace {

using bootselect::FlashInterface;
using Kind = sim::devices::SpiEvent::Kind;
using sim::devices::ChipCounters;

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

class FlashAccessTest : public FlashTest {
 protected:
  // Writes all of data at Address through the interface, chunk by chunk.
  bool WriteAll(FlashInterface *flash, UINTN address, std::vector<uint8_t> data, BOOLEAN memory = TRUE) {
    UINT32 left = static_cast<UINT32>(data.size());
    while (left != 0) {
      UINT32 done = static_cast<UINT32>(data.size()) - left;
      if (!flash->Write(address + done, data.data() + done, &left, memory)) return false;
    }
    return true;
  }
  std::vector<uint8_t> ReadAll(FlashInterface *flash, UINTN address, UINT32 size, BOOLEAN memory = TRUE) {
    std::vector<uint8_t> out(size);
    UINT32 left = size;
    while (left != 0) {
      UINT32 done = size - left;
      EFI_STATUS n = flash->Read(address + done, out.data() + done, &left, memory);
      if (EFI_ERROR(n) || n == 0) {
        ADD_FAILURE() << "read failed at " << std::hex << address + done;
        break;
      }
    }
    return out;
  }
  void Fill(size_t chip, uint32_t at, uint32_t size, uint8_t value) {
    std::fill_n(Chip(chip).Array().begin() + at, size, value);
  }
};

TEST_F(FlashAccessTest, OneMebibyteOfRandomDataRoundTripsThroughTheInterface) {
  FlashInterface *flash = Identify();
  ASSERT_NE(S().PartOps, nullptr);
  constexpr UINTN kAt = 0xFFF00000;  // linear 0xF00000, the top 1 MiB
  constexpr uint32_t kSize = kMB;
  std::vector<uint8_t> old = RandomBytes(kSize, 1);
  std::copy(old.begin(), old.end(), Chip().Array().begin() + 0xF00000);
  std::vector<uint8_t> data = RandomBytes(kSize, 26);

  ASSERT_EQ(flash->Erase(kAt, kSize, TRUE), EFI_SUCCESS);
  ASSERT_TRUE(WriteAll(flash, kAt, data));

  EXPECT_EQ(ReadAll(flash, kAt, kSize), data);     // through the window
  EXPECT_EQ(ReadByCycles(0xF00000, kSize), data);  // through hardware read cycles
  EXPECT_TRUE(std::equal(data.begin(), data.end(), Chip().Array().begin() + 0xF00000));
  EXPECT_EQ(Board().Window().StaleReads(), 0u);
  // 64 KB erases on the aligned run; nothing outside the range touched.
  EXPECT_EQ(Chip().Counters().erases64k, 16u);
  EXPECT_EQ(Chip().Counters().erases4k, 0u);
  EXPECT_EQ(Chip().Array()[0xEFFFFF], 0xFF);
}

TEST_F(FlashAccessTest, AWriteWhoseWindowCopyIsNotInvalidatedFailsItsVerification) {
  FlashInterface *flash = Identify();
  std::vector<uint8_t> data = RandomBytes(64, 7);
  // The window's lines for both places are in the cache before the writes.
  ReadAll(flash, 0xFFFF0000, 64);
  ReadAll(flash, 0xFFFF1000, 64);
  UINT32 length = 64;
  EXPECT_TRUE(flash->Write(0xFFFF0000, data.data(), &length, TRUE));
  EXPECT_EQ(length, 0u);

  // The same write with the cache left alone: the flash takes the data but
  // the window still shows the erased bytes, and the write is reported failed.
  hw::host::Registry::Instance().SetCacheHandlers({});
  length = 64;
  EXPECT_FALSE(flash->Write(0xFFFF1000, data.data(), &length, TRUE));
  EXPECT_EQ(length, 64u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), Chip().Array().begin() + 0xFF1000));
  EXPECT_GT(Board().Window().StaleReads(), 0u);
}

TEST_F(FlashAccessTest, WithoutClflushTheWholeCacheIsInvalidated) {
  spec_.window.clflush = false;
  FlashInterface *flash = Identify();
  ReadAll(flash, 0xFFFF0000, 64);
  std::vector<uint8_t> data = RandomBytes(64, 8);
  UINT32 length = 64;
  EXPECT_TRUE(flash->Write(0xFFFF0000, data.data(), &length, TRUE));
  EXPECT_GT(Board().Window().Invalidations(), 0u);
  EXPECT_EQ(Board().Window().Flushes(), 0u);
}

TEST_F(FlashAccessTest, A64kEraseThatNeverVerifiesFallsBackTo4kForGood) {
  FlashInterface *flash = Identify();
  Chip().Ignore64kErase(true);
  Fill(0, 0xE00000, 0x20000, 0x00);
  EXPECT_EQ(flash->Erase(0xFFE00000, 0x20000, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Chip().Counters().erases64k, 3u);  // three attempts, then 4 KB
  EXPECT_EQ(Chip().Counters().erases4k, 32u);
  EXPECT_TRUE(std::all_of(Chip().Array().begin() + 0xE00000, Chip().Array().begin() + 0xE20000,
                          [](uint8_t b) { return b == 0xFF; }));
  // A later aligned erase does not try 64 KB again.
  Fill(0, 0xE40000, 0x10000, 0x00);
  EXPECT_EQ(flash->Erase(0xFFE40000, 0x10000, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Chip().Counters().erases64k, 3u);
  EXPECT_EQ(Chip().Counters().erases4k, 48u);
}

TEST_F(FlashAccessTest, EraseStepsAndSkipsAsTheAlignmentAndContentsAllow) {
  FlashInterface *flash = Identify();
  struct Case {
    UINTN address;
    uint32_t length;
    unsigned erases64k, erases4k;
  } cases[] = {
      {0xFFE00000, 0x20000, 2, 0},   // 64 KB aligned: two 64 KB erases
      {0xFFD01000, 0x20000, 1, 16},  // 4 KB up to the boundary, one 64 KB, one 4 KB
  };
  for (const Case &c : cases) {
    uint32_t linear = static_cast<uint32_t>(c.address - 0xFF000000);
    Fill(0, linear, c.length, 0x5A);
    ChipCounters before = Chip().Counters();
    EXPECT_EQ(flash->Erase(c.address, c.length, TRUE), EFI_SUCCESS);
    EXPECT_EQ(Chip().Counters().erases64k - before.erases64k, c.erases64k) << std::hex << c.address;
    EXPECT_EQ(Chip().Counters().erases4k - before.erases4k, c.erases4k) << std::hex << c.address;
  }
  // Blocks that already read erased get no cycle.
  ChipCounters before = Chip().Counters();
  EXPECT_EQ(flash->Erase(0xFFE00000, 0x20000, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Chip().Counters().erases64k, before.erases64k);
  EXPECT_EQ(Chip().Counters().erases4k, before.erases4k);
}
TEST_F(FlashAccessTest, RefusedErasesChangeNothingAndIssueNoCycle) {
  FlashInterface *flash = Identify();
  Fill(0, 0xFFE000, 0x2000, 0x00);
  size_t events = Spi().Events().size();
  // Length not a multiple of 4096; start inside a block (the block's lower
  // bytes would go too); a range running past the highest region limit.
  EXPECT_EQ(flash->Erase(0xFFFFE000, 0x1800, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash->Erase(0xFFFFE800, 0x1000, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash->Erase(0xFFFFF000, 0x2000, TRUE), EFI_INVALID_PARAMETER);
  // The same block by its linear address: the interface keeps the caller's
  // kind of address rather than translating it as a memory address.
  EXPECT_EQ(flash->Erase(0x00FFE000, 0x1000, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Spi().Events().size(), events + 1);
  EXPECT_EQ(Chip().Array()[0xFFE000], 0xFF);
  EXPECT_EQ(Chip().Array()[0xFFF000], 0x00);
}

TEST_F(FlashAccessTest, AProtectedBlockIsReportedFailedNotWritten) {
  spec_.controller.statusWritesDisabled = true;  // protection cannot be lifted
  spec_.chips[0].statusAtPowerOn = 0x04;         // BP = 1: the top 256 KB
  FlashInterface *flash = Identify();
  EXPECT_EQ(EventCount(Kind::StatusWrite), 0u);
  std::vector<uint8_t> data = RandomBytes(32, 3);
  UINT32 length = 32;
  EXPECT_FALSE(flash->Write(0xFFFFF000, data.data(), &length, TRUE));
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(Chip().Array()[0xFFF000], 0xFF);
  Fill(0, 0xFC0000, 0x1000, 0x00);
  EXPECT_EQ(flash->Erase(0xFFFC0000, 0x1000, TRUE), EFI_DEVICE_ERROR);
  EXPECT_EQ(Chip().Array()[0xFC0000], 0x00);
  // Below the protected part the same write goes through.
  EXPECT_TRUE(WriteAll(flash, 0xFFF00000, data));
}

TEST_F(FlashAccessTest, IdentificationClearsOnlyTheProtectionBitsThePartUses) {
  struct Case {
    uint8_t status;
    bool written;
  } cases[] = {{0x00, false}, {0x40, false}, {0x1C, true}, {0x3C, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << int(c.status));
    Restart();
    spec_.chips[0].statusAtPowerOn = c.status;
    Identify();
    EXPECT_EQ(EventCount(Kind::StatusWrite), c.written ? 1u : 0u);
    // The Winbond 16 MB mask is 0x1C: other bits stay.
    EXPECT_EQ(Chip().Status(), c.status & ~0x1C);
  }
}

TEST_F(FlashAccessTest, ABiosRegionLargerThan16MbHasOnlyItsTopInTheWindow) {
  spec_.image.componentSizes = {16 * kMB, 16 * kMB};
  spec_.image.regions[1] = sim::devices::FlashRegion{0x400000, 0x1FFFFFF};
  spec_.chips = {{.jedecId = kWinbond16MB}, {.jedecId = kWinbond16MB, .statusAtPowerOn = 0x04}};
  FlashInterface *flash = Identify();
  EXPECT_EQ(S().FlashSize, 32 * kMB);
  EXPECT_EQ(Board().Window().Base(), 0xFF000000u);
  // The window's bottom is the start of the second chip.
  std::vector<uint8_t> top = RandomBytes(256, 4);
  ASSERT_EQ(flash->Erase(0xFF000000, 0x1000, TRUE), EFI_SUCCESS);
  // Chip 1 was protected: identification cleared chip 0 only, so lift chip 1's.
  EXPECT_EQ(Chip(1).Status(), 0x04);
  EXPECT_TRUE(flash->Unprotect(0xFF000000, 0, TRUE));
  EXPECT_EQ(Chip(1).Status(), 0x00);
  EXPECT_EQ(Spi().Events().back().address, 0x1000000u);
  ASSERT_TRUE(WriteAll(flash, 0xFF000000, top));
  EXPECT_TRUE(std::equal(top.begin(), top.end(), Chip(1).Array().begin()));
  // Below the window: BIOS bytes reached only by hardware cycles, by their
  // memory address or by their linear address.
  std::vector<uint8_t> low = RandomBytes(300, 5);
  ASSERT_TRUE(WriteAll(flash, 0xFE500000, low));
  EXPECT_TRUE(std::equal(low.begin(), low.end(), Chip(0).Array().begin() + 0x500000));
  EXPECT_EQ(ReadAll(flash, 0xFE500000, 300), low);
  EXPECT_EQ(ReadAll(flash, 0x500000, 300, FALSE), low);
  EXPECT_EQ(hw::host::Registry::Instance().UnclaimedCount(), 0u);
}

TEST_F(FlashAccessTest, ChunksFollowThePageAndDwordRules) {
  FlashInterface *flash = Identify();
  UINT8 buffer[64];
  UINT32 length = 20;
  EXPECT_EQ(flash->Read(0xFFFF00F3, buffer, &length, TRUE), 8u);  // 13 before the boundary
  EXPECT_EQ(flash->Read(0xFFFF00FB, buffer, &length, TRUE), 5u);
  EXPECT_EQ(length, 7u);
  std::vector<uint8_t> data = RandomBytes(100, 9);
  length = 100;
  EXPECT_TRUE(flash->Write(0xFFFF10F6, data.data(), &length, TRUE));  // 10 before the boundary
  EXPECT_EQ(length, 90u);
  length = 100;
  EXPECT_TRUE(flash->Write(0xFFFF2001, data.data(), &length, TRUE));  // odd: one byte
  EXPECT_EQ(length, 99u);
  EXPECT_EQ(Chip().Array()[0xFF2001], data[0]);
  EXPECT_EQ(Chip().Array()[0xFF2002], 0xFF);
  length = 0;
  EXPECT_TRUE(flash->Write(0xFFFF3000, data.data(), &length, TRUE));
  EXPECT_EQ(length, 0u);
}

TEST_F(FlashAccessTest, AddressesAreTranslatedAgainstTheBiosRegion) {
  // No descriptor: the whole 16 MB is the BIOS region.
  spec_.image.descriptor = false;
  Identify();
  UINT32 linear = 1;
  EXPECT_EQ(bootselect::TranslateToFlashAddress(0xFF000000, &linear), EFI_SUCCESS);
  EXPECT_EQ(linear, 0u);
  EXPECT_EQ(bootselect::TranslateToFlashAddress(0xFFFFFFFF, &linear), EFI_SUCCESS);
  EXPECT_EQ(linear, 0xFFFFFFu);
}

TEST_F(FlashAccessTest, AnAddressPastTheHighestRegionIsRefusedByEveryOperation) {
  spec_.image.regions[1] = sim::devices::FlashRegion{0x1000, 0x7FFFFF};
  FlashInterface *flash = Identify();
  UINT8 byte = 0;
  UINT32 length = 1;
  // 0xFF000000 is 8 MB below the region's top: past the highest limit.
  EXPECT_EQ(flash->Read(0xFF000000, &byte, &length, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash->Erase(0xFF000000, 0x1000, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(flash->Write(0xFF000000, &byte, &length, TRUE));
  EXPECT_EQ(length, 1u);
  size_t events = Spi().Events().size();
  EXPECT_TRUE(flash->Unprotect(0xFF000000, 0, TRUE));  // returns without a cycle
  EXPECT_EQ(Spi().Events().size(), events);
}

TEST_F(FlashAccessTest, WithTopSwapActiveReadsUseHardwareCycles) {
  spec_.controller.topSwap = true;
  FlashInterface *flash = Identify();
  Fill(0, 0xFF0000, 0x10000, 0x11);            // top block
  Fill(0, 0xFE0000, 0x10000, 0x22);            // the one below
  EXPECT_EQ(hw::MmioRead8(0xFFFFFFF0), 0x22);  // the window shows them swapped
  std::vector<uint8_t> top = ReadAll(flash, 0xFFFFFFF0, 16);
  EXPECT_EQ(top, std::vector<uint8_t>(16, 0x11));
}

TEST_F(FlashAccessTest, AProcessorReportingNoLineSizeIsInvalidatedWhole) {
  FlashInterface *flash = Identify();
  // CLFLUSH reported, but a line size of 0: flushing line by line would never end.
  hw::host::Registry::Instance().SetCpuid([](uint32_t leaf, uint32_t, uint32_t out[4]) {
    if (leaf == 1) out[3] = 1u << 19;
  });
  ReadAll(flash, 0xFFFF0000, 64);
  std::vector<uint8_t> data = RandomBytes(64, 10);
  UINT32 length = 64;
  EXPECT_TRUE(flash->Write(0xFFFF0000, data.data(), &length, TRUE));
  EXPECT_GT(Board().Window().Invalidations(), 0u);
}

TEST_F(FlashAccessTest, AStoppedTimerEndsTheDelay) {
  timer_.reset();
  timer_ = std::make_unique<sim::PmTimer>(sim::PmTimer::DefaultPort, [] { return uint64_t{42}; });
  ASSERT_TRUE(timer_->Claimed());
  bootselect::MicroSecondDelay(1000000);  // a second on a timer that never moves
  EXPECT_GT(timer_->Reads(), 0u);
  EXPECT_LT(timer_->Reads(), 5000u);
}

TEST_F(FlashAccessTest, EraseBlockSizesAndTheBusyByte) {
  FlashInterface *flash = Identify();
  UINT32 *list = nullptr;
  UINT32 count = 0;
  EXPECT_FALSE(flash->GetEraseBlockSizes(nullptr, &count));
  EXPECT_FALSE(flash->GetEraseBlockSizes(&list, nullptr));
  ASSERT_TRUE(flash->GetEraseBlockSizes(&list, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0], 4096u);
  EXPECT_EQ(list[1], 65536u);
  EXPECT_EQ(flash->TryAcquire(), 0);
  EXPECT_EQ(flash->TryAcquire(), 1);
  EXPECT_TRUE(flash->Release());
  EXPECT_EQ(flash->TryAcquire(), 0);
}

TEST_F(FlashAccessTest, WithoutThe64kEraseTheListHasOneSize) {
  spec_.controller.erase64kAvailable = false;
  FlashInterface *flash = Identify();
  UINT32 *list = nullptr;
  UINT32 count = 0;
  ASSERT_TRUE(flash->GetEraseBlockSizes(&list, &count));
  EXPECT_EQ(count, 1u);
  Fill(0, 0xE00000, 0x10000, 0x00);
  EXPECT_EQ(flash->Erase(0xFFE00000, 0x10000, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Chip().Counters().erases64k, 0u);
  EXPECT_EQ(Chip().Counters().erases4k, 16u);
}

}  // namespace
}  // namespace flash_test
