// Boot device placement and filtering as a user sees them in bootsim: the
// platform's device-type order file, and a "Setup" that keeps no UEFI device.
#include <gtest/gtest.h>

#include "bootsim_run.h"
#include "sim/storage/el_torito.h"
#include "sim/storage/fat_builder.h"

namespace bootsim_test {
namespace {

using nlohmann::json;

// A USB stick with an EFI system partition.
constexpr const char *kStick = R"(
[[usb]]
[[usb.device_at]]
port = 3
kind = "storage"
product = "USB Flash Drive"
[usb.device_at.build]
size = "16MiB"
[[usb.device_at.build.partition]]
type = "esp"
[[usb.device_at.build.partition.file]]
path = '\EFI\BOOT\BOOTX64.EFI'
hex = "4D 5A"
)";

// Joins the two lists by option number and returns the descriptions in boot order. A number in
// boot_order that no option carries comes out as an empty string, because operator[] inserts one.
std::vector<std::string> NamesInOrder(const json &boot) {
  std::map<int, std::string> names;
  for (const auto &o : boot.at("boot_options")) names[o.at("number").get<int>()] = o.at("description");
  std::vector<std::string> out;
  for (int n : boot.at("boot_order").get<std::vector<int>>()) out.push_back(names[n]);
  return out;
}

// The scenario declares the DVD first, then the stick, then the network card, while the test
// expects stick, network card, DVD. An order taken from the declarations would therefore fail.
TEST(DeviceTypeOrder, FirstBootOrdersByTheFileAndTheSecondKeepsIt) {
  ScratchDir dir;
  sim::storage::FatLayout layout;
  layout.sizeBytes = 2ull << 20;
  // 2048 matches the sector size of a CD, since this volume is embedded in the CD image below.
  layout.bytesPerSector = 2048;
  auto fat = sim::storage::BuildFatVolume(layout, {{u"\\EFI\\BOOT\\BOOTX64.EFI", {1, 2, 3}}}, nullptr);
  ASSERT_TRUE(fat);
  const std::vector<uint8_t> iso = sim::storage::BuildEfiCdImage(*fat, 40);
  WriteText(dir / "dvd.iso", std::string(iso.begin(), iso.end()));
  WriteText(dir / "order.toml", std::string(kBootselectOnlyVolume) + kBootDeviceSetup + R"(
[[firmware_volume]]
[[firmware_volume.file]]
name = "12BFCA88-7A2F-4AB5-9A5D-C40CA68BF75F"
type = "freeform"
subtype = "962BA95F-4704-478E-8E03-470951F0F99A"
codes = [0x42, 0x44, 0x43]

[[sata]]
[[sata.disk]]
port = 2
atapi = true
model = "DVD-ROM Drive"
removable = true
image = "dvd.iso"

)" + std::string(kStick) + R"(

[[nic]]
)");
  BootsimRun run = RunBootsim("boot --json " + Quote(dir / "order.toml") + " --boots 2");
  // Status 1 is let through because the report is still read and checked after it.
  ASSERT_LE(run.status, 1) << run.err;
  // Json() returns a temporary, so the report is kept in a local; boots refers into it.
  const json report = run.Json();
  const json &boots = report.at("boots");
  ASSERT_EQ(boots.size(), 2u) << run.err;
  const std::vector<std::string> first = NamesInOrder(boots.at(0));
  // Stops here on a wrong count, because the next lines index three elements.
  ASSERT_EQ(first.size(), 3u) << run.out;
  EXPECT_EQ(first[0], "UEFI: USB Flash Drive, Partition 1");
  EXPECT_EQ(first[1], "UEFI: PXE IPv4 Simulated Gigabit Network Connection");
  EXPECT_EQ(first[2], "UEFI: DVD-ROM Drive");
  // The second of the two boots must give the same list again.
  EXPECT_EQ(NamesInOrder(boots.at(1)), first);
}

// Boots the same stick under three setups. The boot options must be empty exactly when a filter
// note is expected.
TEST(DeviceFilterReport, WithoutSetupTheReportSaysWhyNoUefiDeviceIsLeft) {
  ScratchDir dir;
  struct Case {
    const char *name;
    std::string setup;
    const char *note;  // nullptr: none
  } cases[] = {
      {"no Setup", "", "there is no \"Setup\" variable"},
      {"UEFI boot off", "[setup]\nbytes = { \"0xF3A\" = 0 }\n", "\"Setup\" byte 0xF3A (UEFI boot) is 0"},
      {"UEFI boot on", kBootDeviceSetup, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir / "stick.toml", std::string(kBootselectOnlyVolume) + c.setup + kStick);
    BootsimRun run = RunBootsim("boot --json " + Quote(dir / "stick.toml"));
    ASSERT_LE(run.status, 1) << run.err;
    const json report = run.Json();
    const json &boot = report.at("boots").at(0);
    // Stays empty when no note mentions the filter, which is how the last case shows that nothing
    // was removed.
    std::string filterNote;
    for (const auto &n : boot.at("notes"))
      if (n.get<std::string>().find("boot device filter") != std::string::npos) filterNote = n.get<std::string>();
    // Compares two booleans, so both a missing note and an unexpected one fail.
    EXPECT_EQ(!filterNote.empty(), c.note != nullptr) << boot.at("notes").dump();
    if (c.note) {
      // rfind from position 0 is a prefix test: the note must begin with the reason, and its
      // remaining text is left open.
      EXPECT_EQ(filterNote.rfind(c.note, 0), 0u) << filterNote;
    }
    EXPECT_EQ(boot.at("boot_options").empty(), c.note != nullptr);
  }
}

}  // namespace
}  // namespace bootsim_test
