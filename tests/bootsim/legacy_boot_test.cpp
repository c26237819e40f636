// `bootsim boot` on platforms with a compatibility support module: the CSM
// example's legacy group across two boots, what the "Setup" boot mode and
// option ROM bytes change, and "BootNext" naming a device class.
#include <gtest/gtest.h>

#include <regex>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

using nlohmann::json;

// Replaces the first occurrence only. If `from` is missing, the test is marked as failed but goes
// on with the unchanged example; ASSERT cannot be used in a function that returns a value.
std::string ExampleWith(const std::string &from, const std::string &to) {
  std::string text = ReadText(Example("csm-legacy-boot.toml"));
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Returns the details in call order, and an empty vector when the service was not called. The run
// needs `--trace`, because `at` throws without that key.
std::vector<std::string> Trace(const json &boot, const std::string &service) {
  std::vector<std::string> out;
  for (const json &t : boot.at("trace"))
    if (t.at("service") == service) out.push_back(t.at("detail").get<std::string>());
  return out;
}

// The first option with this description wins, and one without a description compares as empty.
// The pointer refers into `boot`, so the parsed report must outlive it.
const json *Option(const json &boot, const std::string &description) {
  for (const json &o : boot.at("boot_options"))
    if (o.value("description", "") == description) return &o;
  return nullptr;
}

TEST(LegacyBoot, StoredGroupBootsThenSurvivesWithThePresentDisk) {
  ScratchDir dir;
  BootsimRun run = RunBootsim("boot --json --trace --boots 2 --nvram " + Quote(dir / "nv") + " " +
                              Quote(Example("csm-legacy-boot.toml")));
  ASSERT_EQ(run.status, 0) << run.err;
  // Holds the whole report for the rest of the test: the boots, options and order records below
  // are references or pointers into it.
  const json out = run.Json();
  const json &first = out.at("boots").at(0);
  const json &second = out.at("boots").at(1);

  EXPECT_EQ(first.at("end").at("kind"), "legacy_boot");
  EXPECT_EQ(first.at("end").at("bbs_index"), 0);
  EXPECT_EQ(first.at("end").at("description"), "legacy boot of BBS entry 0 (SATA HDD: Legacy Disk A)");
  // Disk A (priority 1) took the floppy's priority 0, the floppy took 1.
  EXPECT_EQ(
      Trace(first, "component:LegacyBios.LegacyBoot"),
      (std::vector<std::string>{"BBS entry 0 (SATA HDD: Legacy Disk A); priorities 0:0x0 1:0x2 2:0x3 3:0x4 4:0x1"}));

  const json *group = Option(first, "Hard Drive");
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->at("members").size(), 2u);
  EXPECT_EQ(group->at("members").at(1).at("description"), "Legacy Disk B");
  const json *stick = Option(first, "USB Flash Drive");
  ASSERT_NE(stick, nullptr) << "the new stick has a standalone option";
  EXPECT_FALSE(stick->contains("members"));
  const json &order = first.at("legacy_dev_order").at("records");
  ASSERT_GE(order.size(), 2u);
  // JSON comparison ignores the order of keys but not that of array elements, so this also pins
  // index 0 before index 1.
  EXPECT_EQ(order.at(0), json::parse(R"({"device_type": 2, "type_name": "hard disk",
      "members": [{"bbs_index": 0, "active": true}, {"bbs_index": 1, "active": true}]})"));

  EXPECT_EQ(second.at("end").at("bbs_index"), 0);
  // The pointer now moves to the second boot's group, where Legacy Disk B, a member during the
  // first boot, is gone and only disk A is left. The order record below has shrunk the same way.
  group = Option(second, "Hard Drive");
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->at("members").size(), 1u);
  EXPECT_EQ(group->at("members").at(0).at("description"), "Legacy Disk A");
  EXPECT_EQ(second.at("legacy_dev_order").at("records").at(0).at("members"),
            json::parse(R"([{"bbs_index": 0, "active": true}])"));
}

// Value 2 must leave only UEFI options and value 1 only legacy ones. Both flags are compared, so a
// case fails if the unwanted kind survives as well as if the wanted kind is missing.
TEST(LegacyBoot, SetupBootModeKeepsOneKindOfOption) {
  const struct {
    const char *value;
    bool legacy, uefi;
  } cases[] = {{"2", false, true}, {"1", true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    ScratchDir dir;
    WriteText(dir / "csm.toml", ExampleWith("\"0xD84\" = 0", std::string("\"0xD84\" = ") + c.value));
    BootsimRun run = RunBootsim("boot --json " + Quote(dir / "csm.toml"));
    // Only status 2 stops the case; a board that ends with nothing to boot exits with 1 and still
    // prints a report to check.
    ASSERT_NE(run.status, 2) << run.err;
    bool legacy = false, uefi = false;
    const json out = run.Json();
    for (const json &o : out.at("boots").at(0).at("boot_options")) {
      const std::string path = o.value("device_path", "");
      // The stored group lost every member: it stays, behind the placeholder
      // prefix that keeps it from booting.
      if (path.rfind("VenHw(99E275E7-75A0-4B37-A2E6-C5385E6C00CB)", 0) == 0) continue;
      (path.rfind("BBS(", 0) == 0 ? legacy : uefi) = true;
    }
    EXPECT_EQ(legacy, c.legacy) << run.out;
    EXPECT_EQ(uefi, c.uefi) << run.out;
  }
}

// Values 0 and 1 refuse the ROM, 2 and 3 run it. The example already holds 3, so the last case
// replaces the text with itself and shows the unmodified platform.
TEST(LegacyBoot, NetworkPolicyByteDecidesWhetherItsLegacyRomRuns) {
  const struct {
    const char *value;
    const char *outcome;
  } cases[] = {{"0", "refused"}, {"1", "refused"}, {"2", "run"}, {"3", "run"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    ScratchDir dir;
    WriteText(dir / "csm.toml", ExampleWith("\"0xD85\" = 3", std::string("\"0xD85\" = ") + c.value));
    BootsimRun run = RunBootsim("boot --json --trace " + Quote(dir / "csm.toml"));
    ASSERT_NE(run.status, 2) << run.err;
    const json out = run.Json();
    // The whole vector is compared, so the ROM has to be decided on exactly once in the boot, with
    // this device path and outcome.
    EXPECT_EQ(Trace(out.at("boots").at(0), "component:LegacyBios.LegacyRom"),
              (std::vector<std::string>{std::string("PciRoot(0x0)/Pci(0x1F,0x6) ") + c.outcome}));
  }
}

// Two USB sticks and a SATA disk; Boot0007 is a class placeholder that
// "BootNext" names.
std::string ClassPlatform(const std::string &placeholderType) {
  // The port number also ends the serial number (port 1 gives STICK1), and each caller passes its
  // own disk GUID, so the two sticks stay distinguishable.
  auto stick = [](int port, const char *guid) {
    return std::string("[[usb.device_at]]\nport = ") + std::to_string(port) +
           "\nkind = \"storage\"\nserial_number = \"STICK" + std::to_string(port) +
           "\"\n[usb.device_at.build]\nsize = \"16MiB\"\ndisk_guid = \"" + guid +
           "\"\n[[usb.device_at.build.partition]]\ntype = \"esp\"\n"
           "[[usb.device_at.build.partition.file]]\npath = '\\EFI\\BOOT\\BOOTX64.EFI'\nascii = \"MZ\"\n";
  };
  // A BBS node of the class's type, "Class" as its description.
  const std::string placeholder =
      "010000000D00"
      "43006C006100730073000000"
      "05010900" +
      placeholderType +
      "00"
      "000000"
      "7FFF0400";
  // The variables store option numbers low byte first: "0700" is option 7, which is the number in
  // the name Boot0007 and the `boot_next_before` the test expects. `placeholderType` is spliced
  // into the hex as is, so it must be exactly two digits or the bytes after it shift.
  return std::string(kBootselectOnlyVolume) + R"(
[setup]
bytes = { "0xF3A" = 1, "0xF3F" = 1, "0xF40" = 1, "0xF41" = 1, "0xF42" = 1 }
[[sata]]
[[sata.disk]]
port = 0
[sata.disk.build]
size = "16MiB"
[[sata.disk.build.partition]]
type = "esp"
[[usb]]
type = "xhci"
)" + stick(1, "11111111-2222-3333-4444-555555555501") +
         stick(2, "11111111-2222-3333-4444-555555555502") + R"(
[[variable]]
name = "Boot0007"
hex = ")" +
         placeholder + R"("
[[variable]]
name = "BootOrder"
hex = "0700"
[[variable]]
name = "BootNext"
hex = "0700"
)";
}

// Runs the same platform twice, changing only the placeholder's type: "82" matches the sticks and
// BootNext is redirected, "81" matches no device present and BootNext keeps 7.
TEST(LegacyBoot, BootNextClassPlaceholderNamesTheLastOptionOfTheClass) {
  ScratchDir dir;
  WriteText(dir / "usb.toml", ClassPlatform("82"));
  BootsimRun run = RunBootsim("boot --json " + Quote(dir / "usb.toml"));
  ASSERT_NE(run.status, 2) << run.err;
  const json out = run.Json();
  const json &boot = out.at("boots").at(0);
  EXPECT_EQ(boot.at("boot_next_before"), 7);
  // Zero stands for "none found", so the assertion after the loop stops the test before a missing
  // USB option could be compared with BootNext.
  uint16_t lastUsb = 0;
  // Walks the boot order rather than the option list, because "last" means last in the order: each
  // USB match overwrites the one before. With USB options 3 and then 5 in the order, 5 is
  // expected.
  for (const json &n : boot.at("boot_order")) {
    for (const json &o : boot.at("boot_options"))
      if (o.at("number") == n && o.value("device_path", "").find("/USB(") != std::string::npos)
        lastUsb = n.get<uint16_t>();
  }
  ASSERT_NE(lastUsb, 0) << run.out;
  EXPECT_EQ(boot.at("boot_next_after"), lastUsb) << run.out;

  // A second file in the same scratch directory; `run` is overwritten, so nothing from the USB run
  // is used past this point.
  WriteText(dir / "cd.toml", ClassPlatform("81"));
  run = RunBootsim("boot --json " + Quote(dir / "cd.toml"));
  ASSERT_NE(run.status, 2) << run.err;
  EXPECT_EQ(run.Json().at("boots").at(0).at("boot_next_after"), 7) << "no CD/DVD option: unchanged";
}

}  // namespace
}  // namespace bootsim_test
