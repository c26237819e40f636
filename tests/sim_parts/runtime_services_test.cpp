// Runtime services table and the clock behind GetTime/SetTime.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/runtime/runtime_services.h"

namespace {

TEST(Clock, SetTimeValidatesEveryField) {
  sim::Clock clock;
  struct Case {
    const char *what;
    EFI_TIME time;
    EFI_STATUS expected;
  };
  // Several rows sit on either side of a limit: 999999999 nanoseconds pass and one more does not,
  // and a zone of -1440 minutes passes while 1441 does not. The year 2100 divides by 100 but not
  // by 400, so its February has 28 days.
  const Case cases[] = {
      {"ordinary", sim::MakeTime(2025, 6, 30, 23, 59, 59, 999999999), EFI_SUCCESS},
      {"leap day", sim::MakeTime(2024, 2, 29), EFI_SUCCESS},
      {"no leap day in 2100", sim::MakeTime(2100, 2, 29), EFI_INVALID_PARAMETER},
      {"April 31", sim::MakeTime(2025, 4, 31), EFI_INVALID_PARAMETER},
      {"month 13", sim::MakeTime(2025, 13, 1), EFI_INVALID_PARAMETER},
      {"day 0", sim::MakeTime(2025, 1, 0), EFI_INVALID_PARAMETER},
      {"year 1899", sim::MakeTime(1899, 12, 31), EFI_INVALID_PARAMETER},
      {"hour 24", sim::MakeTime(2025, 1, 1, 24), EFI_INVALID_PARAMETER},
      {"second 60", sim::MakeTime(2025, 1, 1, 0, 0, 60), EFI_INVALID_PARAMETER},
      {"a billion nanoseconds", sim::MakeTime(2025, 1, 1, 0, 0, 0, 1000000000), EFI_INVALID_PARAMETER},
      {"time zone -1440", sim::MakeTime(2025, 1, 1, 0, 0, 0, 0, -1440), EFI_SUCCESS},
      {"time zone 1441", sim::MakeTime(2025, 1, 1, 0, 0, 0, 0, 1441), EFI_INVALID_PARAMETER},
      {"daylight bit 2", sim::MakeTime(2025, 1, 1, 0, 0, 0, 0, 0, 4), EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    // All cases share one clock, so the year to keep is read anew each round. Once the 2024 leap
    // day is accepted, the refused rows after it must leave 2024 in place until the -1440 row sets
    // 2025.
    const EFI_TIME before = clock.Now();
    EXPECT_EQ(clock.SetTime(&c.time), c.expected) << c.what;
    EXPECT_EQ(clock.Now().Year, c.expected == EFI_SUCCESS ? c.time.Year : before.Year) << c.what;
  }
  EXPECT_EQ(clock.SetTime(nullptr), EFI_INVALID_PARAMETER);
}

TEST(Clock, GetTimeReportsTheSetTimeAndCapabilities) {
  sim::Clock clock;
  clock.Set(sim::MakeTime(2030, 5, 6, 7, 8, 9));
  EFI_TIME now{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(clock.GetTime(&now, &caps), EFI_SUCCESS);
  EXPECT_EQ(now.Year, 2030);
  EXPECT_EQ(now.Second, 9);
  // Resolution is in counts per second, so 1 means a clock that counts whole seconds.
  EXPECT_EQ(caps.Resolution, 1u);
  // The time pointer is required, while the capabilities pointer may be null, as in the
  // ThunksReachTheCurrentStoreAndClock test.
  EXPECT_EQ(clock.GetTime(nullptr, &caps), EFI_INVALID_PARAMETER);
  // The clock still holds a valid time and the buffer is good, so the device error comes from this
  // switch alone.
  clock.SetBroken(true);
  EXPECT_EQ(clock.GetTime(&now, nullptr), EFI_DEVICE_ERROR);
}

TEST(Clock, AdvanceCarriesAcrossDaysMonthsAndYears) {
  sim::Clock clock;
  clock.Set(sim::MakeTime(2023, 12, 31, 23, 59, 30, 500000000));
  // 30.5 s past the minute plus 30.5 s makes 61.0 s. The half seconds add up to a whole one, the
  // minute overflows, and the carry runs through hour, day and month to 2024-01-01 00:00:01.
  clock.Advance(std::chrono::milliseconds(30500));
  EXPECT_EQ(clock.Now().Year, 2024);
  EXPECT_EQ(clock.Now().Month, 1);
  EXPECT_EQ(clock.Now().Day, 1);
  EXPECT_EQ(clock.Now().Hour, 0);
  EXPECT_EQ(clock.Now().Second, 1);
  EXPECT_EQ(clock.Now().Nanosecond, 0u);
  // 2024 is a leap year, so a day after 28 February is the 29th and not 1 March.
  clock.Set(sim::MakeTime(2024, 2, 28, 12));
  clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(clock.Now().Month, 2);
  EXPECT_EQ(clock.Now().Day, 29);
}

TEST(Clock, WakeupTimeNeedsAValidTimeToEnable) {
  sim::Clock clock;
  EFI_TIME bad = sim::MakeTime(2025, 2, 30);
  EXPECT_EQ(clock.SetWakeupTime(TRUE, &bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(clock.SetWakeupTime(TRUE, nullptr), EFI_INVALID_PARAMETER);
  EFI_TIME good = sim::MakeTime(2025, 3, 1, 6);
  ASSERT_EQ(clock.SetWakeupTime(TRUE, &good), EFI_SUCCESS);
  // Both flags start as the opposite of what is expected, so the checks pass only if the call
  // writes them.
  BOOLEAN enabled = FALSE, pending = TRUE;
  EFI_TIME t{};
  ASSERT_EQ(clock.GetWakeupTime(&enabled, &pending, &t), EFI_SUCCESS);
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(pending);
  EXPECT_EQ(t.Hour, 6);
  // Switching the alarm off needs no time, unlike switching it on.
  EXPECT_EQ(clock.SetWakeupTime(FALSE, nullptr), EFI_SUCCESS);
}

// The table's entries are plain function pointers with no object behind them, so they act on the
// platform last made current, and SetUp must choose this one. vars and clock are declared before
// rt because rt is constructed from them.
class RuntimeServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.MakeCurrent(); }
  sim::VariableStore vars;
  sim::Clock clock;
  sim::RuntimeServices rt{vars, clock};
};

TEST_F(RuntimeServicesTest, HeaderIsFilledAndItsCrcChecks) {
  EFI_RUNTIME_SERVICES *t = rt.Table();
  EXPECT_EQ(t->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(t->Hdr.HeaderSize, sizeof(EFI_RUNTIME_SERVICES));
  const UINT32 stored = t->Hdr.CRC32;
  // The CRC is computed with its own field at zero, so the field is cleared in a copy and the live
  // table stays intact.
  EFI_RUNTIME_SERVICES copy = *t;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(sim::Crc32({reinterpret_cast<const uint8_t *>(&copy), sizeof(copy)}), stored);
  // The standard check value of this CRC.
  const char *check = "123456789";
  // Nine bytes, leaving out the string's terminator.
  EXPECT_EQ(sim::Crc32({reinterpret_cast<const uint8_t *>(check), 9}), 0xCBF43926u);
}

TEST_F(RuntimeServicesTest, ThunksReachTheCurrentStoreAndClock) {
  EFI_RUNTIME_SERVICES *t = rt.Table();
  uint8_t value = 5;
  ASSERT_EQ(t->SetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, 0x7, 1, &value), EFI_SUCCESS);
  EXPECT_NE(vars.Find(u"Timeout", EFI_GLOBAL_VARIABLE), nullptr);
  // Size 0 with no buffer asks for the length, and the call answers with the 1 byte stored above.
  UINTN size = 0;
  EXPECT_EQ(t->GetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1u);

  clock.Set(sim::MakeTime(2031, 1, 2));
  EFI_TIME now{};
  ASSERT_EQ(t->GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(now.Year, 2031);

  // A second platform made current takes over the same table entries.
  sim::VariableStore otherVars;
  sim::Clock otherClock;
  sim::RuntimeServices other(otherVars, otherClock);
  other.MakeCurrent();
  size = 0;
  // t is still the table taken from rt, yet the lookup now lands in otherVars, which is empty.
  EXPECT_EQ(t->GetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr), EFI_NOT_FOUND);
  // Puts the fixture's platform back before the calls that follow.
  rt.MakeCurrent();

  UINT32 high = 0;
  ASSERT_EQ(t->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  // high started at 0, so the 1 comes from the call.
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(t->GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t->SetVirtualAddressMap(0, 0, 0, nullptr), EFI_UNSUPPORTED);
}

TEST_F(RuntimeServicesTest, ResetSystemGoesToTheHandlerAndNeverBackToFirmware) {
  // The statement runs in a child process, which must die with matching text on stderr. The
  // handler returns on purpose: the last part of the pattern shows that ResetSystem ends the
  // process even then. Status 8000000000000007 is EFI_DEVICE_ERROR, error 7 with the top bit set,
  // and the 4 bytes are "why" with its terminator.
  EXPECT_DEATH(
      {
        rt.SetResetHandler([](EFI_RESET_TYPE type, EFI_STATUS status, std::span<const uint8_t> data) {
          std::fprintf(stderr, "handler type=%u status=%llx bytes=%zu\n", static_cast<unsigned>(type),
                       static_cast<unsigned long long>(status), data.size());
        });
        const char data[] = "why";
        rt.Table()->ResetSystem(EfiResetWarm, EFI_DEVICE_ERROR, sizeof(data), data);
      },
      "handler type=1 status=8000000000000007 bytes=4(.|\n)*returned to firmware");
}

}  // namespace
