#include <gtest/gtest.h>

#include "bootselect/core/startup.h"
#include "hw/host/registry.h"
#include "sim/devices/pm_timer.h"

namespace {

// A machine whose time moves only when the PM timer is read: each read
// takes readCost nanoseconds and the time-stamp counter runs at 3 GHz.
class TimerCalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hw::host::Registry::Instance().Reset();
    hw::host::Registry::Instance().SetTimeStampCounter([this] { return nanoseconds_ * 3; });
  }
  void TearDown() override { hw::host::Registry::Instance().Reset(); }

  sim::PmTimer::Clock Clock() {
    return [this] {
      if (!hw::host::Registry::Instance().InterruptsEnabled()) ++readsWithInterruptsOff_;
      nanoseconds_ += readCost_;
      return nanoseconds_;
    };
  }

  uint64_t nanoseconds_ = 0;
  uint64_t readCost_ = 700;
  unsigned readsWithInterruptsOff_ = 0;
};

TEST_F(TimerCalibrationTest, MeasuresTheTimeStampCounterAgainstThePmTimer) {
  sim::PmTimer timer(sim::PmTimer::DefaultPort, Clock());
  ASSERT_TRUE(timer.Claimed());
  UINT64 frequency = bootselect::CalibrateTimeStampCounter();
  EXPECT_NEAR(static_cast<double>(frequency), 3e9, 3e9 * 0.01);
  // 363 ticks are about 101 microseconds: many reads, all with interrupts off.
  EXPECT_GT(timer.Reads(), 100u);
  EXPECT_EQ(readsWithInterruptsOff_, timer.Reads());
  EXPECT_TRUE(hw::host::Registry::Instance().InterruptsEnabled());
  EXPECT_TRUE(hw::host::Registry::Instance().Unclaimed().empty());
}

TEST_F(TimerCalibrationTest, SurvivesTheCounterWrapping) {
  // Start 100 ticks before the 24-bit counter wraps to 0.
  nanoseconds_ = (0x1000000ull - 100) * 1000000000ull / sim::PmTimer::Frequency;
  sim::PmTimer timer(sim::PmTimer::DefaultPort, Clock());
  UINT64 frequency = bootselect::CalibrateTimeStampCounter();
  EXPECT_NEAR(static_cast<double>(frequency), 3e9, 3e9 * 0.01);
}

TEST_F(TimerCalibrationTest, InterruptsStayOffWhenTheyWereOff) {
  sim::PmTimer timer(sim::PmTimer::DefaultPort, Clock());
  hw::host::Registry::Instance().SetInterrupts(false);
  bootselect::CalibrateTimeStampCounter();
  EXPECT_FALSE(hw::host::Registry::Instance().InterruptsEnabled());
}

}  // namespace

namespace {

TEST_F(TimerCalibrationTest, GivesUpOnAMissingOrStoppedTimer) {
  // No device on the port: the bus floats high.
  EXPECT_EQ(bootselect::CalibrateTimeStampCounter(), 0u);
  EXPECT_EQ(hw::host::Registry::Instance().Unclaimed().size(), 1u);
  EXPECT_TRUE(hw::host::Registry::Instance().InterruptsEnabled());

  // A timer whose clock never moves.
  sim::PmTimer stopped(sim::PmTimer::DefaultPort, [] { return uint64_t{123456}; });
  EXPECT_EQ(bootselect::CalibrateTimeStampCounter(), 0u);
  EXPECT_LT(stopped.Reads(), 2000u);
  EXPECT_TRUE(hw::host::Registry::Instance().InterruptsEnabled());
}

}  // namespace
