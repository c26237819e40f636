// Step 31: the boot delay "Setup" asks for, waited on the platform's clock.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "bootselect_fixture.h"
#include "zynboot/platform_data.h"

namespace {

using bootselect_test::BootSelectTest;

// Keeps the length of each stall in microseconds, in call order, so comparing the whole vector
// checks the number of stalls as well as their length.
struct Stalls : sim::Observer {
  void Stalled(UINTN microseconds, const sim::EventContext &) override { seen.push_back(microseconds); }
  std::vector<UINTN> seen;
};

class BootDelayTest : public BootSelectTest {};

TEST_F(BootDelayTest, StallsTheSecondsOfSetupByte0xDB7) {
  struct Case {
    const char *name;
    std::optional<std::vector<uint8_t>> setup;  // nullopt: no "Setup"
    std::vector<UINTN> stalls;
  };
  auto setupWith = [](size_t size, uint8_t delay) {
    std::vector<uint8_t> bytes(size, 0);
    // A buffer too short to hold offset 0xDB7 stays all zero instead of being written past its
    // end.
    if (size > 0xDB7) bytes[0xDB7] = delay;
    return bytes;
  };
  const Case cases[] = {
      {"no Setup", std::nullopt, {}},
      {"no delay", setupWith(SetupVariableSize, 0), {}},
      {"three seconds", setupWith(SetupVariableSize, 3), {3000000}},
      {"the longest delay", setupWith(SetupVariableSize, 255), {255000000}},
      {"Setup larger than the buffer", setupWith(SetupVariableSize + 1, 3), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) p_.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, *c.setup);
    Stalls stalls;
    InBoot([&] {
      // InBoot has already run the driver entry by now, so stalls made there are not recorded. A
      // delay byte of 3 must then show up as one stall of 3 * 1000000 = 3000000.
      p_.Observers().Add(&stalls);
      bootselect::BootDelayHook();
      p_.Observers().Remove(&stalls);
    });
    EXPECT_EQ(stalls.seen, c.stalls);
    p_.Variables().Remove(u"Setup", SetupVariableGuid);
    machine_.Reboot();
  }
}

}  // namespace
