// `bootsim boot` as a user runs it: the built binary on the built-in default
// platform and the example scenarios, checked through its JSON and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

using nlohmann::json;

// number -> option object of a boot.
std::map<int, json> OptionsOf(const json &boot) {
  std::map<int, json> out;
  for (const auto &o : boot.at("boot_options")) out[o.at("number").get<int>()] = o;
  return out;
}

std::vector<int> OrderOf(const json &boot) { return boot.at("boot_order").get<std::vector<int>>(); }

bool HasChange(const json &boot, const std::string &change, const std::string &name) {
  for (const auto &v : boot.at("variables"))
    if (v.at("change") == change && v.at("name") == name) return true;
  return false;
}

bool StepActed(const json &boot, int number) {
  for (const auto &s : boot.at("steps_acted"))
    if (s.at("number") == number) return true;
  return false;
}

TEST(DefaultPlatform, BootsCorvidAfterCleaningUpTheStaleAndMalformedOptions) {
  BootsimRun run = RunBootsim("boot --json");
  ASSERT_EQ(run.status, 0) << run.err;
  json boot = run.Json().at("boots").at(0);
  EXPECT_EQ(boot.at("end").at("kind"), "os_loader");
  EXPECT_EQ(boot.at("end").at("option"), 1);
  EXPECT_NE(boot.at("end").at("image").get<std::string>().find("\\EFI\\corvid\\corvidx64.efi"), std::string::npos);
  // Stale, its disk is gone: deleted, and its number is free again for the
  // stick's new option.
  EXPECT_TRUE(HasChange(boot, "changed", "Boot0005"));
  EXPECT_TRUE(HasChange(boot, "deleted", "Boot0006")) << "malformed";
  auto options = OptionsOf(boot);
  ASSERT_EQ(options.size(), 5u);
  EXPECT_FALSE(options[1].at("firmware_created").get<bool>());
  EXPECT_FALSE(options[2].at("firmware_created").get<bool>());
  // New options are numbered in device-class order: the network adapter
  // ranks before the disks. The installed Debian on the second disk had no
  // option: the loader scan made one for its shim, and the report names the
  // step.
  EXPECT_FALSE(options[3].contains("found_at_step")) << "a device option names no loader file";
  EXPECT_TRUE(options[3].at("firmware_created").get<bool>());
  EXPECT_NE(options[3].at("device_path").get<std::string>().find("MAC(00155D010203,0x1)/IPv4("), std::string::npos);
  EXPECT_EQ(options[4].at("description"), "debian");
  EXPECT_TRUE(options[4].at("firmware_created").get<bool>());
  EXPECT_EQ(options[4].at("device_path"),
            "HD(1,GPT,4E8A1C3B-7D2F-4B60-A5E9-1F3C7B0D2E48,0x800,0x18000)/\\EFI\\debian\\shimx64.efi");
  EXPECT_EQ(options[4].at("found_at_step"), 54);
  EXPECT_NE(options[5].at("device_path").get<std::string>().find("USB(0x3,0x0)/HD(1,GPT,"), std::string::npos);
  // The network option goes first by its class and its boot times out;
  // "debian" lands behind the stored disk options, the stick behind it.
  EXPECT_EQ(OrderOf(boot), (std::vector<int>{3, 1, 2, 4, 5})) << "no Boot0009, and the deleted ones are gone";
  EXPECT_TRUE(StepActed(boot, 75));
  EXPECT_TRUE(StepActed(boot, 81));
  // The loader that took over was checked against db and allowed; the
  // drivers from the platform's own volume never needed a signature.
  const json &last = boot.at("image_loads").back();
  EXPECT_EQ(last.at("path"), boot.at("end").at("image"));
  EXPECT_EQ(last.at("verdict"), "allowed");
  EXPECT_EQ(last.at("security_status"), "EFI_SUCCESS");
}

TEST(DefaultPlatform, TextCarriesTheSameFactsAsJson) {
  BootsimRun text = RunBootsim("boot");
  BootsimRun js = RunBootsim("boot --json");
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_EQ(js.status, 0) << js.err;
  json boot = js.Json().at("boots").at(0);
  EXPECT_NE(text.out.find("End: " + boot.at("end").at("description").get<std::string>()), std::string::npos);
  for (const auto &s : boot.at("steps_acted")) {
    std::string name = s.at("name").get<std::string>();
    EXPECT_NE(text.out.find(std::to_string(s.at("number").get<int>()) + " " + name), std::string::npos) << name;
  }
  for (const auto &[number, option] : OptionsOf(boot)) {
    EXPECT_NE(
        text.out.find(option.at("variable").get<std::string>() + "  " + option.at("description").get<std::string>()),
        std::string::npos);
    EXPECT_NE(text.out.find(option.at("device_path").get<std::string>()), std::string::npos);
  }
  EXPECT_NE(text.out.find("BootOrder: 0003, 0001, 0002, 0004, 0005"), std::string::npos);
  EXPECT_NE(text.out.find("its loader was found at step 54 (ScanForOsLoaders)"), std::string::npos);
  for (const auto &v : boot.at("variables"))
    EXPECT_NE(text.out.find(v.at("change").get<std::string>()), std::string::npos);
  for (const auto &i : boot.at("image_loads"))
    EXPECT_NE(text.out.find(i.at("path").get<std::string>()), std::string::npos);
}

TEST(DefaultPlatform, TraceShowsConnectsLoadsAndVariableWrites) {
  BootsimRun run = RunBootsim("boot --json --trace");
  ASSERT_EQ(run.status, 0) << run.err;
  json boot = run.Json().at("boots").at(0);
  std::map<std::string, int> services;
  for (const auto &t : boot.at("trace")) ++services[t.at("service").get<std::string>()];
  EXPECT_GT(services["ConnectController"], 0);
  EXPECT_GT(services["LoadImage"], 0);
  EXPECT_GT(services["SetVariable"], 0);
  bool bootOrderWrite = false;
  for (const auto &t : boot.at("trace"))
    bootOrderWrite |= t.at("service") == "SetVariable" && t.at("step") == 75 &&
                      t.at("detail").get<std::string>().rfind("BootOrder", 0) == 0;
  EXPECT_TRUE(bootOrderWrite) << "step 75 writes BootOrder";
}

// The firmware connects its own consoles and devices: the console steps act,
// "ConOut"/"ConIn"/"ErrOut" are written at step 35, the settle delay shows
// its POST code and its second of simulated time, and nothing is put down
// to the host.
TEST(DefaultPlatform, ConsolesAndDevicesAreConnectedByTheFirmware) {
  BootsimRun run = RunBootsim("boot --json --trace");
  ASSERT_EQ(run.status, 0) << run.err;
  json boot = run.Json().at("boots").at(0);
  for (int step : {23, 24, 28, 32, 35}) EXPECT_TRUE(StepActed(boot, step)) << step;
  std::map<std::string, json> written;  // name -> the step-35 write
  bool postCode = false;
  for (const auto &t : boot.at("trace")) {
    EXPECT_FALSE(t.at("by_host").get<bool>()) << t.dump();
    if (t.at("service") == "PostCode" && t.at("step") == 32 && t.at("detail") == "0x33") postCode = true;
    if (t.at("service") != "SetVariable" || t.at("step") != 35) continue;
    const std::string detail = t.at("detail").get<std::string>();
    written[detail.substr(0, detail.find(' '))] = t;
  }
  for (const char *name : {"ConOut", "ConIn", "ErrOut"}) {
    ASSERT_TRUE(written.count(name)) << name;
    EXPECT_NE(written[name].at("detail").get<std::string>().find("attributes 0x7"), std::string::npos) << name;
    EXPECT_EQ(written[name].at("status"), "EFI_SUCCESS") << name;
  }
  EXPECT_TRUE(postCode);
  EXPECT_EQ(boot.at("stalled_microseconds"), 1000000);
  EXPECT_TRUE(boot.at("notes").empty());
  BootsimRun text = RunBootsim("boot");
  EXPECT_EQ(text.out.find("Note:"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Stalls: 1 call(s), 1.000000 s of simulated time"), std::string::npos);
}

TEST(DefaultPlatform, BuiltInPlatformBootsLikeTheShippedFile) {
  BootsimRun builtIn = RunBootsim("boot --json");
  BootsimRun file = RunBootsim("boot --json " + Quote(Example("default.toml")));
  ASSERT_EQ(builtIn.status, 0) << builtIn.err;
  ASSERT_EQ(file.status, 0) << file.err;
  json a = builtIn.Json(), b = file.Json();
  a.erase("scenario");
  b.erase("scenario");
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------- NVRAM across runs
TEST(NvramFile, SecondBootReadsTheOptionsTheFirstWrote) {
  ScratchDir dir;
  const auto nvram = dir / "machine.nvram";
  BootsimRun first = RunBootsim("boot --json --nvram " + Quote(nvram));
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(std::filesystem::exists(nvram)) << "a missing file is created";
  BootsimRun second = RunBootsim("boot --json --nvram " + Quote(nvram));
  ASSERT_EQ(second.status, 0) << second.err;
  json a = first.Json().at("boots").at(0), b = second.Json().at("boots").at(0);
  EXPECT_EQ(OrderOf(b), OrderOf(a));
  auto before = OptionsOf(a), after = OptionsOf(b);
  ASSERT_EQ(after.size(), before.size());
  for (const auto &[number, option] : before) {
    ASSERT_TRUE(after.count(number)) << number;
    EXPECT_EQ(after[number].at("device_path"), option.at("device_path"));
    EXPECT_EQ(after[number].at("description"), option.at("description"));
  }
  // The second boot starts from the first one's NVRAM: nothing stale is left.
  EXPECT_FALSE(HasChange(b, "deleted", "Boot0005"));
  EXPECT_FALSE(HasChange(b, "created", "Boot0003")) << "the network option already exists";
}

TEST(NvramFile, ConsecutiveBootsInOneRunKeepNumbersAndOrder) {
  BootsimRun run = RunBootsim("boot --json --boots 2");
  ASSERT_EQ(run.status, 0) << run.err;
  json boots = run.Json().at("boots");
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[1].at("number"), 2);
  EXPECT_EQ(OrderOf(boots[1]), OrderOf(boots[0]));
  EXPECT_EQ(boots[1].at("end").at("option"), boots[0].at("end").at("option"));
  for (const auto &v : boots[1].at("variables"))
    EXPECT_NE(v.at("name").get<std::string>().rfind("Boot0", 0), 0u) << "no Boot#### changes: " << v.dump();
}

// ---------------------------------------------------------------- example platforms
TEST(Examples, FirstBootWithEmptyNvramCreatesFirmwareOptionsAndBoots) {
  BootsimRun run = RunBootsim("boot --json " + Quote(Example("first-boot.toml")));
  ASSERT_EQ(run.status, 0) << run.err;
  json boot = run.Json().at("boots").at(0);
  auto options = OptionsOf(boot);
  std::vector<std::string> names;
  for (const auto &[number, option] : options) {
    EXPECT_TRUE(option.at("firmware_created").get<bool>()) << option.dump();
    EXPECT_TRUE(HasChange(boot, "created", option.at("variable").get<std::string>()));
    names.push_back(option.at("description").get<std::string>());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"UEFI: Built-in EFI Shell", "UEFI: PXE IPv4 Gigabit Network Connection",
                                             "UEFI: USB Flash Drive, Partition 1"}));
  EXPECT_TRUE(HasChange(boot, "created", "BootOrder"));
  // By device class: network, then the USB disk, then the shell; no server
  // answers the network boot, so the stick boots.
  const std::vector<int> order = OrderOf(boot);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(options[order[0]].at("description"), "UEFI: PXE IPv4 Gigabit Network Connection");
  EXPECT_EQ(options[order[2]].at("description"), "UEFI: Built-in EFI Shell");
  EXPECT_EQ(boot.at("end").at("kind"), "os_loader");
  EXPECT_EQ(boot.at("end").at("option"), order[1]);
}

TEST(Examples, MovedStickKeepsItsOptionNumberAndFollowsThePort) {
  BootsimRun run = RunBootsim("boot --json " + Quote(Example("moved-stick.toml")));
  ASSERT_EQ(run.status, 0) << run.err;
  json boot = run.Json().at("boots").at(0);
  auto options = OptionsOf(boot);
  ASSERT_TRUE(options.count(4));
  const std::string path = options[4].at("device_path").get<std::string>();
  EXPECT_NE(path.find("/USB(0x1,0x0)/HD(1,GPT,"), std::string::npos) << path;
  EXPECT_EQ(options[4].at("description"), "UEFI: USB Flash Drive, Partition 1");
  EXPECT_EQ(options.size(), 4u) << "no second option for the same stick";
  // The stick's option, made again for its new port, is placed as a new
  // option: right behind the last disk option before it by device class.
  EXPECT_EQ(OrderOf(boot), (std::vector<int>{1, 2, 4, 3}));
  EXPECT_TRUE(HasChange(boot, "changed", "Boot0004"));
}

TEST(Examples, SecureBootRefusesTheUnsignedLoaderAndBootsTheNextOption) {
  BootsimRun run = RunBootsim("boot --json " + Quote(Example("secure-boot-unsigned.toml")));
  ASSERT_EQ(run.status, 0) << run.err;
  json boot = run.Json().at("boots").at(0);
  bool refused = false;
  for (const auto &i : boot.at("image_loads"))
    if (i.at("path").get<std::string>().find("\\EFI\\corvid\\corvidx64.efi") != std::string::npos &&
        i.at("verdict") == "refused")
      refused = i.at("load_status") != "EFI_SUCCESS" && !i.at("execution_record").is_null();
  EXPECT_TRUE(refused) << boot.at("image_loads").dump(1);
  EXPECT_EQ(boot.at("end").at("option"), 2);
  EXPECT_EQ(boot.at("end").at("option_description"), "Halcyon OS Boot Manager");
}

// The default platform with faults added: the scenario lives next to the
// example so that its relative file names still resolve.
class FaultedDefault : public ::testing::Test {
 protected:
  static std::string Default() { return ReadText(Example("default.toml")); }
  // Two boots of the scenario `text`, as JSON with the trace.
  json BootTwice(const std::string &name, const std::string &text) {
    path_ = Example("default.toml").parent_path() / name;
    WriteText(path_, text);
    BootsimRun run = RunBootsim("boot --json --trace --boots 2 " + Quote(path_));
    json boots = run.Json().at("boots");
    EXPECT_EQ(boots.size(), 2u) << run.err;
    return boots;
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(FaultedDefault, RefusedVariableWritesShowInTheTraceAndChangeNothing) {
  json boots = BootTwice("fault-refuse-writes.toml",
                         Default() + "\n[variable_store]\nrefuse_writes = \"EFI_WRITE_PROTECTED\"\nfrom_boot = 2\n");
  ASSERT_EQ(boots.size(), 2u);
  auto refusedWrites = [](const json &boot) {
    size_t refused = 0;
    for (const auto &t : boot.at("trace"))
      if (t.at("service") == "SetVariable" && t.at("status") == "EFI_WRITE_PROTECTED") ++refused;
    return refused;
  };
  EXPECT_EQ(refusedWrites(boots[0]), 0u);
  EXPECT_GT(refusedWrites(boots[1]), 0u);
  for (const auto &v : boots[1].at("variables")) EXPECT_NE(v.at("change"), "created") << v.dump();
}

TEST_F(FaultedDefault, AStickPulledBeforeTheSecondBootIsNoLongerFound) {
  std::string text = Default();
  const std::string anchor = "[[usb.device_at]]\n";
  ASSERT_NE(text.find(anchor), std::string::npos);
  text.insert(text.find(anchor) + anchor.size(), "removed_from_boot = 2\n");
  json boots = BootTwice("fault-pulled-stick.toml", text);
  ASSERT_EQ(boots.size(), 2u);
  auto stickOptions = [](const json &boot) {
    size_t n = 0;
    for (const auto &o : boot.at("boot_options"))
      if (o.at("device_path").get<std::string>().find("USB(") != std::string::npos && o.at("firmware_created") == true)
        ++n;
    return n;
  };
  EXPECT_EQ(stickOptions(boots[0]), 1u);
  EXPECT_EQ(stickOptions(boots[1]), 0u) << boots[1].at("boot_options").dump(1);
}

}  // namespace
// The factory cycle in one command: each reset reported with its step, and
// the NVRAM each boot left carried into the next.
TEST(Examples, FactoryProvisioningResetsTwiceThenBoots) {
  BootsimRun run = RunBootsim("boot --json --boots 3 " + Quote(Example("factory-provisioning.toml")));
  ASSERT_EQ(run.status, 0) << run.err;
  const json boots = run.Json().at("boots");
  ASSERT_EQ(boots.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i + 1);
    const json &end = boots.at(i).at("end");
    EXPECT_EQ(end.at("kind"), "reset");
    EXPECT_EQ(end.at("reset_type"), "cold");
    EXPECT_EQ(end.at("reset_step"), 3);
    EXPECT_EQ(end.at("reset_step_name"), "ManufactureProvisioningHook");
    EXPECT_FALSE(boots.at(i).at("options_written").get<bool>());
    EXPECT_TRUE(HasChange(boots.at(i), "changed", "SecureBootSetup"));
  }
  EXPECT_TRUE(HasChange(boots.at(0), "created", "OemSecurebootStatus"));
  EXPECT_EQ(boots.at(2).at("end").at("kind"), "os_loader");
  EXPECT_FALSE(HasChange(boots.at(2), "changed", "SecureBootSetup"));
  EXPECT_FALSE(HasChange(boots.at(2), "changed", "OemSecurebootStatus"));

  BootsimRun text = RunBootsim("boot --boots 3 " + Quote(Example("factory-provisioning.toml")));
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string reset =
      "End: the platform was reset (cold reset), asked for by step 3 (ManufactureProvisioningHook)";
  size_t resets = 0;
  for (size_t at = text.out.find(reset); at != std::string::npos; at = text.out.find(reset, at + reset.size()))
    ++resets;
  EXPECT_EQ(resets, 2u) << text.out;
}

}  // namespace bootsim_test
