/*
 * Checks that the hw:: port, memory, MSR, interrupt and cache functions act on the host Registry
 * instead of the real machine. A test claims an address range or installs cache handlers, calls
 * hw::, then looks at what the handlers received or the registry recorded. The registry is one
 * shared instance, so the fixture resets it before and after each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "hw/host/registry.h"
#include "hw/hw.h"

namespace {

using hw::host::AccessKind;
using hw::host::Registry;

class HwSeamTest : public ::testing::Test {
 protected:
  void SetUp() override { Registry::Instance().Reset(); }
  void TearDown() override { Registry::Instance().Reset(); }
};

TEST_F(HwSeamTest, ClaimedPortReachesItsDevice) {
  uint32_t last = 0;
  Registry::Instance().ClaimIo(0x1808, 4,
                               {[](uint64_t, unsigned) -> uint64_t { return 0x123456; },
                                [&](uint64_t, unsigned, uint64_t v) { last = static_cast<uint32_t>(v); }},
                               "pm timer");
  EXPECT_EQ(hw::IoRead32(0x1808), 0x123456u);
  hw::IoWrite32(0x1808, 7);
  EXPECT_EQ(last, 7u);
  EXPECT_TRUE(Registry::Instance().Unclaimed().empty());
}

TEST_F(HwSeamTest, UnclaimedAccessIsRecordedAndReadsFloatHigh) {
  // A read nobody claimed returns all ones in its own width: 0xFF for a byte, ~0ull for an MSR.
  EXPECT_EQ(hw::IoRead8(0x80), 0xFF);
  hw::MmioWrite32(0xFED00000, 5);
  EXPECT_EQ(hw::ReadMsr(0xCE), ~0ull);
  const auto &u = Registry::Instance().Unclaimed();
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].kind, AccessKind::IoRead);
  EXPECT_EQ(u[1].kind, AccessKind::MmioWrite);
  EXPECT_EQ(u[1].value, 5u);
  EXPECT_EQ(u[2].address, 0xCEu);
}

TEST_F(HwSeamTest, OverlappingClaimsAreRefused) {
  auto &r = Registry::Instance();
  // Claim a covers 0x1000 to 0x10FF. b starts inside it and gets 0, the refusal value; c starts
  // right after it and is accepted.
  EXPECT_NE(r.ClaimMmio(0x1000, 0x100, {}, "a"), 0);
  EXPECT_EQ(r.ClaimMmio(0x10F0, 0x20, {}, "b"), 0);
  EXPECT_NE(r.ClaimMmio(0x1100, 0x20, {}, "c"), 0);
  EXPECT_EQ(r.ClaimIo(0xFFFF, 2, {}, "wraps"), 0);
}

TEST_F(HwSeamTest, InterruptGuardRestoresFlag) {
  ASSERT_TRUE(Registry::Instance().InterruptsEnabled());
  {
    hw::InterruptGuard guard;
    EXPECT_FALSE(Registry::Instance().InterruptsEnabled());
    { hw::InterruptGuard nested; }
    // The nested guard must restore the state it found, which was off, and not simply enable
    // interrupts.
    EXPECT_FALSE(Registry::Instance().InterruptsEnabled());
  }
  EXPECT_TRUE(Registry::Instance().InterruptsEnabled());
}

TEST_F(HwSeamTest, CacheMaintenanceReachesTheCacheModel) {
  auto &r = Registry::Instance();
  std::vector<uint64_t> flushed;
  int invalidations = 0;
  hw::FlushCacheLine(0x1000);  // no model: only counted
  r.SetCacheHandlers({[&](uint64_t a) { flushed.push_back(a); }, [&] { ++invalidations; }});
  hw::FlushCacheLine(0xFFFFFFC0);
  hw::WriteBackInvalidateCaches();
  EXPECT_EQ(flushed, std::vector<uint64_t>{0xFFFFFFC0});
  EXPECT_EQ(invalidations, 1);
  // Both flushes count, though the handler saw just the second.
  EXPECT_EQ(r.CacheLineFlushes(), 2u);
  EXPECT_EQ(r.CacheInvalidations(), 1u);
}

}  // namespace
