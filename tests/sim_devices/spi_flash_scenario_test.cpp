// The [spi_flash] section of a scenario: what it builds, what the boot
// driver finds on it, and the errors it reports.
#include <gtest/gtest.h>

#include "bootselect/update/spi_flash.h"
#include "sim/devices/devices.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "sim/scenario/scenario.h"

// Feeds scenario text through the loader, builds a machine from it and boots the driver entry
// point on it, then reads the driver's own flash state back. Text flows from LoadScenarioText to
// Machine and its Platform, and RunBoot must come before the state is read, because the entry
// point fills it. The error cases stop at the loader and compare its message.
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using sim::scenario::LoadScenarioText;

TEST(SpiFlashScenario, BuildsTheFlashTheBootDriverIdentifies) {
  const std::string text = R"(
[spi_flash]
smm = "inside"
protected_ranges = [0x100000, 0x200000, 0x300000, 0x400000]
faults = ["sfdp_shifted"]
[[spi_flash.chip]]
jedec_id = 0x1740C8
size = "8MiB"
status = 0x1C
[[spi_flash.chip]]
jedec_id = 0x1740C8
size = "4MiB"
[[spi_flash.region]]
index = 1
base = 0x200000
limit = 0xBFFFFF
[[spi_flash.vscc]]
jedec_id = 0x1740C8
value = 0x2025
)";
  std::string error;
  auto scenario = LoadScenarioText(text, "flash.toml", &error);
  ASSERT_TRUE(scenario) << error;
  sim::machine::Machine machine(*scenario);
  // Build has to succeed before the platform is used, since the boots below run on what it sets
  // up.
  ASSERT_TRUE(machine.Build(&error)) << error;
  sim::Platform &p = machine.Platform();
  for (int boot = 0; boot < 2; ++boot) {
    machine.RunBoot([&] { BootSelectEntryPoint(p.CreateDriverImage(u"bootselect"), p.SystemTable()); });
    const bootselect::SpiFlashState &s = bootselect::Spi();
    EXPECT_STREQ(bootselect::gFlashPartOps.PartName, "GigaDevice 25Q Series");
    // The two chips add up: 8 MiB + 4 MiB = 12 MiB = 0xC00000, so the region limit 0xBFFFFF is the
    // last byte of the flash.
    EXPECT_EQ(s.FlashSize, 12u << 20);  // from the descriptor
    EXPECT_EQ(s.ProtectedRangeCount, 1u);
    EXPECT_NE(s.Smst, nullptr);
    EXPECT_EQ(s.EntryBiosBase, 0x200000u);
    EXPECT_EQ(s.EntryBiosLimit, 0xBFFFFFu);
    EXPECT_TRUE(bootselect::BiosGuardServiceAvailable());
    int vscc = 0, statusWrites = 0;
    for (const auto &t : p.Trace()) {
      if (t.service != "SpiFlash") continue;
      // rfind with position 0 can match only at the start, so this is a prefix test, and its bool
      // adds 0 or 1.
      vscc += t.detail.rfind("VSCC", 0) == 0;
      statusWrites += t.detail.find("status register") != std::string::npos;
    }
    // Both boots expect 2, not 2 and then 4, so the trace must hold the current boot's entries
    // alone.
    EXPECT_EQ(vscc, 2);
    // The first chip starts with status 0x1C, which boot 0 clears with one write. Boot 1 finds it
    // cleared and has nothing to write.
    EXPECT_EQ(statusWrites, boot == 0 ? 1 : 0);  // the flash keeps its cleared protection
    // Rebooting at the end of the pass keeps the trace readable for the checks above and prepares
    // the next boot.
    machine.Reboot();
  }
}

TEST(SpiFlashScenario, WithoutTheSectionThereIsNoFlashAndBiosGuardIsOff) {
  std::string error;
  auto scenario = LoadScenarioText("", "empty.toml", &error);
  ASSERT_TRUE(scenario) << error;
  sim::machine::Machine machine(*scenario);
  ASSERT_TRUE(machine.Build(&error)) << error;
  sim::Platform &p = machine.Platform();
  machine.RunBoot([&] { BootSelectEntryPoint(p.CreateDriverImage(u"bootselect"), p.SystemTable()); });
  // An empty scenario still builds and boots, and the driver is expected to leave both pointers
  // null.
  EXPECT_EQ(bootselect::Spi().PartOps, nullptr);
  EXPECT_EQ(bootselect::Spi().Published, nullptr);
}

TEST(SpiFlashScenario, MistakesAreReportedWithTheirLine) {
  struct Case {
    const char *text;
    // Only the start of the message is given, so its tail may change freely. The line in it is
    // that of the wrong key, such as 3 for size, or that of the table header when two keys are
    // judged together, as with base and limit.
    const char *expect;
  } cases[] = {
      {"[spi_flash]\nspeed = 1\n", "bad.toml:2: spi_flash.speed: unknown key"},
      {"[spi_flash]\nsmm = \"maybe\"\n", "bad.toml:2: spi_flash.smm: expected none, outside or inside"},
      {"[spi_flash]\nfaults = [\"gremlins\"]\n", "bad.toml:2: spi_flash.faults[0]: expected cycle_never_completes"},
      {"[spi_flash]\nprotected_ranges = [1, 2, 3]\n", "bad.toml:2: spi_flash.protected_ranges: expected start, end"},
      {"[spi_flash]\n[[spi_flash.chip]]\nsize = \"3MiB\"\n", "bad.toml:3: spi_flash.chip[0].size: a component holds"},
      {"[spi_flash]\n[[spi_flash.region]]\nindex = 2\nbase = 0x800\nlimit = 0xFFF\n",
       "bad.toml:2: spi_flash.region[0]: base and limit must be 4 KiB aligned"},
      {"[spi_flash]\ndenied_regions = [16]\n", "bad.toml:2: spi_flash.denied_regions: regions are 0..15"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(LoadScenarioText(c.text, "bad.toml", &error));
    // rfind returns 0 only if the message begins with the expected text; any other result prints
    // the whole message.
    EXPECT_EQ(error.rfind(c.expect, 0), 0u) << error;
  }
}

}  // namespace
