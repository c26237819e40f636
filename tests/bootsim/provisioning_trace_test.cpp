// The secure-boot service, the capsule hook, the capsules and the chipset
// register from a scenario's own sections, as `bootsim boot --trace` shows
// what they were asked.
#include <gtest/gtest.h>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

using nlohmann::json;

// A board with only bootselect, provisioning closed, and what each case adds.
std::string Board(const std::string &sections) {
  // The added sections follow [setup], so they have to begin with a table header; a bare key would
  // end up among the setup values.
  return R"(
[[firmware_volume]]
[[firmware_volume.file]]
name = "D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"
type = "driver"
behaviour = "entry:bootselect"
[dispatch]
order = ["D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"]
[[variable]]
name = "OemSecurebootStatus"
guid = "CA23243B-7CFA-4825-A862-8856C2C01DEF"
u8 = 0
[[variable]]
name = "SecureBootSetup"
guid = "7B59104A-C00D-4158-87FF-F04D6396A915"
hex = "01 01 00 00 00 00 00"
[setup]
bytes = { "0xF3F" = 0, "0xED2" = 1 }
)" + sections;
}

std::vector<json> Calls(const json &boot, const std::string &prefix) {
  std::vector<json> out;
  // A prefix match, unlike a comparison of full names: "component:SecureBootService" collects both
  // its Entry2 and Entry3 calls, in trace order.
  for (const auto &t : boot.at("trace"))
    if (t.at("service").get<std::string>().rfind(prefix, 0) == 0) out.push_back(t);
  return out;
}

TEST(ComponentTrace, ServiceEntriesWithTheSystemAccessEachSawThenOneReset) {
  ScratchDir dir;
  WriteText(dir / "board.toml", Board("[secure_boot_service]\n"));
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(dir / "board.toml"));
  // Status 3 is a boot that ended in a reset. With a single boot it is also the status of the
  // whole run.
  ASSERT_EQ(run.status, 3) << run.err;
  const json boot = run.Json().at("boots").at(0);
  std::vector<json> calls = Calls(boot, "component:SecureBootService");
  ASSERT_EQ(calls.size(), 2u) << run.out;
  EXPECT_EQ(calls[0].at("service"), "component:SecureBootService.Entry2");
  // Entry2 finds no SystemAccess variable, while Entry3 below sees one byte of zero. The variable
  // was therefore written between the two calls, and swapping them would change both details.
  EXPECT_EQ(calls[0].at("detail"), "SystemAccess absent");
  EXPECT_EQ(calls[0].at("step"), 4);
  EXPECT_EQ(calls[1].at("service"), "component:SecureBootService.Entry3");
  EXPECT_EQ(calls[1].at("detail"), "SystemAccess 1 bytes, first 0x00");
  EXPECT_EQ(boot.at("end").at("reset_step"), 4);
}

TEST(ComponentTrace, RefusingServiceStopsAfterEntryTwoAndTheBootGoesOn) {
  ScratchDir dir;
  // The service returns an error from its first entry, so Entry3 is never called and the reset of
  // the test above does not happen.
  WriteText(dir / "board.toml", Board("[secure_boot_service]\nentry2 = \"EFI_ACCESS_DENIED\"\n"));
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(dir / "board.toml"));
  ASSERT_EQ(run.status, 1) << run.err;  // nothing to boot, no reset
  const json boot = run.Json().at("boots").at(0);
  std::vector<json> calls = Calls(boot, "component:SecureBootService");
  ASSERT_EQ(calls.size(), 1u) << run.out;
  EXPECT_EQ(calls[0].at("status"), "EFI_ACCESS_DENIED");
}

TEST(ComponentTrace, CapsuleHookAndCapsuleTablesAtStepSeventySeven) {
  ScratchDir dir;
  // The capsules are numbered from 0 in file order and share one GUID. Numbers 0, 2 and 3 carry
  // flag 0x20000, which asks for a system table entry; number 1 has only 0x10000, for persistence
  // across a reset.
  WriteText(dir / "board.toml", Board(R"(
[chipset_register]
value = 0x00408000
[capsule_hook]
result = "EFI_DEVICE_ERROR"
[[capsule]]
guid = "6DCBD5ED-E82D-4C44-BDA1-7194199AD92A"
flags = 0x20000
hex = "01"
[[capsule]]
guid = "6DCBD5ED-E82D-4C44-BDA1-7194199AD92A"
flags = 0x10000
[[capsule]]
guid = "6DCBD5ED-E82D-4C44-BDA1-7194199AD92A"
flags = 0x30000
u16 = 2
[[capsule]]
guid = "6DCBD5ED-E82D-4C44-BDA1-7194199AD92A"
flags = 0x20000
[[variable]]
name = "CapsuleUpdateData"
guid = "711C703F-C285-4B10-A3B0-36ECBD3C8BE2"
u8 = 1
)"));
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(dir / "board.toml"));
  ASSERT_EQ(run.status, 1) << run.err;
  const json boot = run.Json().at("boots").at(0);
  std::vector<json> hook = Calls(boot, "component:CapsuleHook");
  ASSERT_EQ(hook.size(), 1u) << run.out;
  EXPECT_EQ(hook[0].at("step"), 77);
  // The scenario stores CapsuleUpdateData, so a count of 0 shows that it was already removed when
  // the hook was called.
  EXPECT_EQ(hook[0].at("detail"), "phase 0, 0 capsule variables left");
  EXPECT_EQ(hook[0].at("status"), "EFI_DEVICE_ERROR");
  const json tables = boot.at("capsule_tables");
  // Capsules of one GUID are gathered in a single table, and the error returned by the hook does
  // not keep that table from being made.
  ASSERT_EQ(tables.size(), 1u) << run.out;
  EXPECT_EQ(tables[0].at("guid"), "6DCBD5ED-E82D-4C44-BDA1-7194199AD92A");
  EXPECT_EQ(tables[0].at("capsules").get<std::vector<int>>(), (std::vector<int>{0, 2, 3}));
  EXPECT_TRUE(Calls(boot, "ChipsetRegister").empty()) << "no provisioning request, no port write";
}

TEST(ComponentTrace, SectionsRefuseWhatTheyDoNotKnow) {
  struct Case {
    const char *text;
    const char *expected;
  };
  // The texts stand alone without Board because each is refused while it is read, before any boot.
  // 0x100000000 is one more than a 32-bit register can hold. The expected texts are only
  // fragments, so the limits themselves are not fixed here.
  const Case cases[] = {
      {"[secure_boot_service]\nentry2 = \"EFI_MAYBE\"\n", "secure_boot_service.entry2: unknown status 'EFI_MAYBE'"},
      {"[secure_boot_service]\nentry4 = \"EFI_SUCCESS\"\n", "secure_boot_service.entry4: unknown key"},
      {"[capsule_hook]\nphase = 1\n", "capsule_hook.phase: unknown key"},
      {"[[capsule]]\nflags = 0x20000\n", "capsule[0].guid: missing"},
      {"[chipset_register]\nvalue = 0x100000000\n", "chipset_register.value: must be between"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ScratchDir dir;
    WriteText(dir / "bad.toml", c.text);
    BootsimRun run = RunBootsim("boot " + Quote(dir / "bad.toml"));
    // Status 2 marks a refused scenario. EXPECT lets the remaining cases run after a failure, and
    // the trace above names the case.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace bootsim_test
