// Real distribution loaders on a simulated disk, as a new user would try
// them: the file is laid out by the PE/COFF rules and, since the simulator
// cannot run its code, stands for an OS loader taking over.
#include <gtest/gtest.h>

#include <fstream>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only builds the path below the build directory. Whether the file is there is checked in SetUp.
fs::path DistributionBinary(const std::string &name) { return fs::path(ZYN_BINARY_DIR) / "signed-binaries" / name; }

// A USB stick whose EFI system partition holds `loader` at the removable-media
// path; no [secure_boot] table, so Secure Boot is off.
std::string DiskWithLoader(const fs::path &loader) {
  // Both paths are in single quotes, which TOML takes literally, so their backslashes need no
  // escaping. For the same reason a host path holding a single quote would end the string early.
  // The dispatch order starts the signature and image authentication drivers before bootselect,
  // which goes on to load the file.
  return std::string(kBootDeviceSetup) + R"(
[[usb]]
name = "USB xHCI Controller"
[[usb.device_at]]
port = 3
kind = "storage"
vendor_id = 0x0781
product_id = 0x5581
product = "USB Flash Drive"
serial_number = "4C530001230811116184"
[usb.device_at.build]
size = "32MiB"
[[usb.device_at.build.partition]]
type = "esp"
name = "EFI system partition"
label = "ESP"
[[usb.device_at.build.partition.file]]
path = '\EFI\BOOT\BOOTX64.EFI'
host = ')" +
         loader.string() +
         R"('

[[firmware_volume]]
trusted = true
[[firmware_volume.file]]
name = "4E2B7C91-0D3A-4F68-B5E2-8A1C6D9F0B34"
type = "driver"
behaviour = "entry:signature_service"
[[firmware_volume.file]]
name = "B3F1A6D2-5C84-4E97-A0D3-6F2E8B1C7A59"
type = "driver"
behaviour = "entry:imageauth"
[[firmware_volume.file]]
name = "D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"
type = "driver"
behaviour = "entry:bootselect"
[dispatch]
order = ["4E2B7C91-0D3A-4F68-B5E2-8A1C6D9F0B34", "B3F1A6D2-5C84-4E97-A0D3-6F2E8B1C7A59",
         "D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"]
)";
}

// The last load of the stick's removable-media file.
const json *LoaderLoad(const json &boot) {
  // The loop does not stop at a hit, so a later attempt replaces an earlier one. The result points
  // into the boot report and is null if the file was never loaded.
  const json *found = nullptr;
  for (const auto &load : boot.at("image_loads")) {
    const std::string path = load.at("path").get<std::string>();
    // USB(0x3,0x0) is port 3 of the scenario. Asking for HD( as well leaves out loads whose path
    // does not go through a partition.
    if (path.find("USB(0x3,0x0)/HD(") != std::string::npos && path.find("\\BOOTX64.EFI") != std::string::npos)
      found = &load;
  }
  return found;
}

class RealLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_ = DistributionBinary("systemd-bootx64.efi");
    // A skip in SetUp keeps the test body from running, so a build without the downloaded binaries
    // reports these tests as skipped and not as failed.
    if (!fs::exists(loader_))
      GTEST_SKIP() << loader_ << " is absent; run scripts/fetch-test-binaries " << ZYN_BINARY_DIR;
  }
  fs::path loader_;
  ScratchDir dir_;
};

TEST_F(RealLoader, SystemdBootLoadsAndTakesOverWithSecureBootOff) {
  WriteText(dir_ / "sd.toml", DiskWithLoader(loader_));
  BootsimRun run = RunBootsim("boot --json " + Quote(dir_ / "sd.toml"));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const json boot = run.Json().at("boots").at(0);
  const json *load = LoaderLoad(boot);
  ASSERT_NE(load, nullptr) << boot.dump(1);
  EXPECT_EQ(load->at("load_status"), "EFI_SUCCESS") << load->dump();
  // The key is present and null after a successful load; at() would throw if it were absent.
  EXPECT_TRUE(load->at("load_error").is_null());
  // The kind is os_loader because the image loaded, not because anything ran, which is why
  // loader_run is checked as well.
  EXPECT_EQ(boot.at("end").at("kind"), "os_loader");
  EXPECT_NE(boot.at("end").at("image").get<std::string>().find("\\EFI\\BOOT\\BOOTX64.EFI"), std::string::npos);
  EXPECT_FALSE(boot.at("end").at("loader_run").get<bool>()) << "the simulator cannot run its code";
  EXPECT_EQ(boot.at("end").at("loader_note"), "not run: treated as an OS loader taking over");

  // Booted again without --json, since the text report is a separate output and has to carry the
  // same note.
  BootsimRun text = RunBootsim("boot " + Quote(dir_ / "sd.toml"));
  EXPECT_NE(text.out.find("[not run: treated as an OS loader taking over]"), std::string::npos) << text.out;
}

TEST_F(RealLoader, ALoadFailureCarriesItsReasonIntoTheReport) {
  // Binary mode keeps the bytes unchanged on platforms that translate line ends.
  std::ifstream in(loader_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Half of the file keeps the headers at its front but cuts off data that they describe, so the
  // failure comes from a section and not from an unreadable header. The temporary stream is closed
  // at the end of the statement, so the file is complete before bootsim opens it.
  std::ofstream(dir_ / "cut.efi", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
  WriteText(dir_ / "cut.toml", DiskWithLoader(dir_ / "cut.efi"));
  BootsimRun run = RunBootsim("boot --json " + Quote(dir_ / "cut.toml"));
  // The exit status is not checked: what counts is the reason in the report, and that is the same
  // however the boot ends.
  const json boot = run.Json().at("boots").at(0);
  const json *load = LoaderLoad(boot);
  ASSERT_NE(load, nullptr) << boot.dump(1);
  EXPECT_EQ(load->at("load_status"), "EFI_LOAD_ERROR");
  EXPECT_NE(load->at("load_error").get<std::string>().find("runs past the end of the file"), std::string::npos)
      << load->dump();
  BootsimRun text = RunBootsim("boot " + Quote(dir_ / "cut.toml"));
  // The text report puts the reason in brackets after the status; its beginning is enough to show
  // that it was passed on.
  EXPECT_NE(text.out.find("LoadImage EFI_LOAD_ERROR (section"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace bootsim_test
