// A field update as `bootsim boot --trace` shows it: the update tool, started
// from the disk, hands a package written by bgpack to the hooked firmware
// management instance; the trace shows the validation, each block BIOS
// Guard ran with the flash ranges it changed, the progress and the result.
#include <gtest/gtest.h>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

// Returns the detail texts of the first boot's trace entries for one service, in trace order, so
// front() and back() are that service's first and last events. The at() calls throw on a missing
// key, so a report without a trace fails the test instead of looking like a service that did
// nothing.
std::vector<std::string> Lines(const nlohmann::json &report, const std::string &service) {
  std::vector<std::string> out;
  for (const auto &t : report.at("boots").at(0).at("trace"))
    if (t.at("service") == service) out.push_back(t.at("detail").get<std::string>());
  return out;
}

class UpdateToolTest : public ::testing::Test {
 protected:
  // Builds the package with the real bgpack, then writes the platform file that names it. The text
  // in extra lands inside the [bios_guard_update] table, ahead of its update_tool sub-table, so it
  // must be plain keys of that table: "validation_status = 26" sets
  // bios_guard_update.validation_status.
  void Write(const std::string &extra) {
    WriteText(dir_ / "update.toml", R"(
kind = "f"
[[module]]
type = 1
name = "BIOS"
[[module.block]]
[[module.block.op]]
erase = 0x800000
[[module.block.op]]
write = 0x800000
fill = 0x5A
length = 256
)");
    std::string command = Quote(std::filesystem::path(ZYN_BINARY_DIR) / "tools" / "bgpack") + " " +
                          Quote(dir_ / "update.toml") + " -o " + Quote(dir_ / "update.bin") + " >/dev/null";
    // A fatal assertion needs a function returning void, which is why Write reports failure this
    // way. It leaves Write before platform.toml exists.
    ASSERT_EQ(std::system(command.c_str()), 0);
    WriteText(dir_ / "platform.toml", std::string(kBootDeviceSetup) + R"(
[platform]
boot_mode = "flash_update"
[[firmware_volume]]
[[firmware_volume.file]]
name = "D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"
type = "driver"
behaviour = "entry:bootselect"
[dispatch]
order = ["D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"]
[[sata]]
[[sata.disk]]
port = 0
[sata.disk.build]
size = "192MiB"
disk_guid = "7D3B9A42-61E8-4C05-B2F7-94A0C6E1D358"
[[sata.disk.build.partition]]
type = "esp"
guid = "C1A7E5D0-3B2F-4A8E-9D61-0F4B2C7E8A15"
size = "64MiB"
[[sata.disk.build.partition.file]]
path = '\EFI\corvid\corvidx64.efi'
host = ")" + Example("loaders/unsigned.efi").string() +
                                          R"("
[[variable]]                    # PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,...)/\EFI\corvid\corvidx64.efi
name = "Boot0001"
hex = """
      01 00 00 00 82 00 43 00 6F 00 72 00 76 00 69 00 64 00 20 00 4C 00 69 00
      6E 00 75 00 78 00 00 00 02 01 0C 00 D0 41 03 0A 00 00 00 00 01 01 06 00
      00 17 03 12 0A 00 00 00 FF FF 00 00 04 01 2A 00 01 00 00 00 00 08 00 00
      00 00 00 00 00 00 02 00 00 00 00 00 D0 E5 A7 C1 2F 3B 8E 4A 9D 61 0F 4B
      2C 7E 8A 15 02 02 04 04 38 00 5C 00 45 00 46 00 49 00 5C 00 63 00 6F 00
      72 00 76 00 69 00 64 00 5C 00 63 00 6F 00 72 00 76 00 69 00 64 00 78 00
      36 00 34 00 2E 00 65 00 66 00 69 00 00 00 7F FF 04 00"""
[[variable]]
name = "BootOrder"
hex = "01 00"
[spi_flash]
[bios_guard_update]
firmware_management = ["11111111-2222-3333-4444-555555555555", "bios"]
)" + extra + R"(
[bios_guard_update.update_tool]
image = ")" + Example("loaders/unsigned.efi").string() +
                                          R"("
package = "update.bin"
)");
  }
  // A member rather than a local of Write, because each test names the same directory again when
  // it runs bootsim.
  ScratchDir dir_;
};

TEST_F(UpdateToolTest, ThePackageIsAppliedAndTheTraceShowsWhatChanged) {
  Write("");
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(dir_ / "platform.toml"));
  nlohmann::json report = run.Json();
  auto tool = Lines(report, "UpdateTool");
  auto guard = Lines(report, "BiosGuard");
  // Fatal, because front() and back() below are undefined on an empty vector.
  ASSERT_FALSE(tool.empty()) << run.out << run.err;
  EXPECT_EQ(tool.front(), "progress 1");  // one block: completion starts at the total
  EXPECT_NE(tool.back().find("SetImage of"), std::string::npos);
  EXPECT_EQ(tool.back().find("abort reason"), std::string::npos) << tool.back();
  // The package holds one module with one block, so exactly one line is expected, and guard[0] is
  // read only after that is certain.
  ASSERT_EQ(guard.size(), 1u);
  // The write length is the package's 256 bytes, 0x100. The erase operation gives only an address,
  // and the trace shows it covering 0x1000 bytes from there.
  EXPECT_EQ(guard[0], "block 0 status 0x0 erase 0x800000+0x1000 write 0x800000+0x100");
}

TEST_F(UpdateToolTest, ARefusedValidationIsReportedWithItsAbortReason) {
  Write("validation_status = 26");
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(dir_ / "platform.toml"));
  nlohmann::json report = run.Json();
  auto tool = Lines(report, "UpdateTool");
  ASSERT_FALSE(tool.empty()) << run.out << run.err;
  EXPECT_NE(tool.back().find("abort reason \"Bios Guard BIOS Fmp Validate fail!\""), std::string::npos);
  // The refusal comes before any block runs, so the trace must hold no BIOS Guard line, and with
  // it no flash change.
  EXPECT_TRUE(Lines(report, "BiosGuard").empty());
}

}  // namespace
}  // namespace bootsim_test
