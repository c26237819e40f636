// The fast-boot line of the boot report, read from the outcome progress code
// by bootsim's own reader: records placed by hand through the platform's
// status code protocol during a boot, well formed and broken the ways a
// driver could break them; and the count of ConnectController calls that
// started a driver, one per call however deep a recursive call reaches.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "tools/bootsim/boot_output.h"
#include "tools/bootsim/boot_recorder.h"
#include "tools/bootsim/html_page.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/protocol/status_code.h"
#include "bootsim_run.h"
#include "zynboot/boot_flow_steps.h"
#include "zynboot/fast_boot.h"

namespace bootsim_test {
namespace {

using Bytes = std::vector<uint8_t>;

// One status code the driver stand-in reports.
struct Code {
  // With these defaults a Code that sets only its data is reported as a fast-boot outcome. A case
  // overrides type or value to make a code the reader must ignore.
  EFI_STATUS_CODE_TYPE type = EFI_PROGRESS_CODE;
  EFI_STATUS_CODE_VALUE value = FastBootOutcomeProgressCode;
  Bytes data;  // an EFI_STATUS_CODE_DATA record; empty: reported without one
};

// The record as the contract lays it out, with the fields a broken driver
// might get wrong.
Bytes Record(FastBootOutcomeKind kind, UINT32 number, EFI_STATUS status, UINT16 headerSize = 20,
             UINT16 size = sizeof(FastBootOutcome), EFI_GUID type = FastBootOutcomeDataGuid) {
  // Sized for the larger of the claimed and the real header, so a false headerSize cannot make the
  // copies overrun. A claim of 24 gives 24 + 16 = 40 bytes; a claim of 16 still gives 20 + 16 =
  // 36.
  Bytes bytes(std::max<size_t>(headerSize, sizeof(EFI_STATUS_CODE_DATA)) + sizeof(FastBootOutcome));
  const EFI_STATUS_CODE_DATA header{headerSize, size, type};
  std::memcpy(bytes.data(), &header, sizeof header);
  const FastBootOutcome outcome{kind, number, status};
  // A longer header moves the outcome along with it, to offset 24 for a claim of 24. A shorter
  // claim leaves it at 20, behind the real header, so the two never overlap.
  std::memcpy(bytes.data() + std::max<size_t>(headerSize, sizeof header), &outcome, sizeof outcome);
  return bytes;
}

// An entry point's signature has no room for test data, so the tests pass it to StandIn through
// these globals. They must be set before Boot() and are read while it runs.
std::vector<Code> g_codes;
// A policy for the real gate to read: fast boot on, nothing else.
bool g_publishPolicy = false;
// Has static storage because the protocol database keeps the pointer after StandIn returns, and
// the boot driver dispatched later reads through it.
FastBootPolicy g_policy{};
// What the stand-in connects: every root bridge, recursively, this often,
// then one non-recursive call on the first.
unsigned g_recursiveConnects = 0;
bool g_plainConnect = false;

// A driver in the boot's dispatch that reports g_codes and connects as told.
EFI_STATUS EFIAPI StandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *system) {
  EFI_BOOT_SERVICES *bs = system->BootServices;
  if (g_publishPolicy) {
    // Cleared on each boot that publishes it, so nothing carries over from an earlier case.
    g_policy = {};
    g_policy.FastBootEnabled = 1;
    // A null handle asks the firmware to create a new one for the policy.
    EFI_HANDLE handle = nullptr;
    bs->InstallProtocolInterface(&handle, &FastBootPolicyGuid, EFI_NATIVE_INTERFACE, &g_policy);
  }
  void *iface = nullptr;
  // If the protocol is not there the codes are skipped, but the connects below still run.
  if (bs->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &iface) == EFI_SUCCESS) {
    auto *codes = static_cast<EFI_STATUS_CODE_PROTOCOL *>(iface);
    for (const Code &c : g_codes)
      codes->ReportStatusCode(c.type, c.value, 0, nullptr,
                              c.data.empty() ? nullptr : reinterpret_cast<const EFI_STATUS_CODE_DATA *>(c.data.data()));
  }
  UINTN count = 0;
  EFI_HANDLE *bridges = nullptr;
  if (bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &count, &bridges) !=
      EFI_SUCCESS)
    return EFI_SUCCESS;
  // Each pass makes one call per bridge, so the total is passes times bridges. The call counts
  // expected by the connect test, 2 for two passes, rest on the platform having a single root
  // bridge.
  for (unsigned i = 0; i < g_recursiveConnects; ++i)
    for (UINTN b = 0; b < count; ++b) bs->ConnectController(bridges[b], nullptr, nullptr, TRUE);
  // The count is tested before bridges[0] is read.
  if (g_plainConnect && count != 0) bs->ConnectController(bridges[0], nullptr, nullptr, FALSE);
  // LocateHandleBuffer allocated the array, and the caller has to free it.
  bs->FreePool(bridges);
  return EFI_SUCCESS;
}

// A SATA controller with a disk behind the root bridge: a recursive connect
// of the bridge starts the PCI bus driver, the SATA driver and what sits on
// the disk.
constexpr const char *kPlatform = R"(
[[sata]]
[[sata.disk]]
port = 0
[sata.disk.build]
size = "8MiB"
[[sata.disk.build.partition]]
type = "esp"
format = true
[[firmware_volume]]
[[firmware_volume.file]]
name = "5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B"
type = "driver"
behaviour = "entry:stand_in"
[dispatch]
order = ["5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B"]
)";

// The boot driver with the stand-in publishing its policy, and what the
// case adds ("BootNext", a capsule).
std::string WithBootDriver(const std::string &more) {
  return std::string(kBootDeviceSetup) + more + R"(
[[firmware_volume]]
[[firmware_volume.file]]
name = "5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B"
type = "driver"
behaviour = "entry:stand_in"
[[firmware_volume.file]]
name = "D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"
type = "driver"
behaviour = "entry:bootselect"
[dispatch]
order = ["5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B", "D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"]
)";
}

// Boots a machine in the test's own process and returns the recorder's report, so the tests can
// look at the structure as well as the text, JSON and HTML made from it. A test sets the globals,
// calls Boot() and checks the result.
class FastBootReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_codes.clear();
    g_recursiveConnects = 0;
    g_plainConnect = false;
    g_publishPolicy = false;
  }

  bootsim::BootReport Boot(const std::string &platform = kPlatform) {
    std::string error;
    auto scenario = sim::scenario::LoadScenarioText(platform, "stand-in.toml", &error);
    EXPECT_TRUE(scenario) << error;
    // EXPECT does not stop the function, so this return keeps the null scenario from being
    // dereferenced below. The caller then gets an empty report.
    if (!scenario) return {};
    sim::machine::Machine machine(*scenario);
    bootsim::AddDrivers(machine);
    // The name is the one that both platforms refer to as entry:stand_in.
    machine.AddEntryPoint("stand_in", StandIn);
    EXPECT_TRUE(machine.Build(&error)) << error;
    return bootsim::RecordBoot(machine, true);
  }
};

// Places each record by hand and checks that the report, trace, text and JSON agree on it. A
// damaged record is still read as far as it allows: a header of 24 only adds a remark, while 8
// bytes of data, fewer than the 16 needed, make the outcome unreadable. An error code, or a value
// one higher, is not an outcome at all.
TEST_F(FastBootReportTest, EachOutcomeAndEachBrokenRecordReadsAsTheToolSaysIt) {
  const EFI_GUID other = MakeGuid("00000000-1111-4222-8333-444444444444");
  const struct {
    const char *what;
    std::vector<Code> codes;
    std::string line;  // after "Fast boot: "
    // One entry for each outcome, in the order reported; empty when the codes are to be ignored.
    std::vector<std::string> kinds;
    // Applies to every outcome of the case, and is not looked at when there is none.
    bool wellFormed;
  } cases[] = {
      {"nothing reported", {}, "not tried", {}, true},
      {"a pre-check refused",
       {{.data = Record(FastBootOutcomeKind::RefusedAtPreCheck, 2, EFI_UNSUPPORTED)}},
       "refused at pre-check 2",
       {"refused_at_pre_check"},
       true},
      {"a sequence entry refused",
       {{.data = Record(FastBootOutcomeKind::RefusedAtEntry, 12, EFI_NOT_FOUND)}},
       "refused at entry 12 (EFI_NOT_FOUND)",
       {"refused_at_entry"},
       true},
      {"handed off, then the handler launched",
       {{.data = Record(FastBootOutcomeKind::HandedOff, 17, EFI_SUCCESS)},
        {.data = Record(FastBootOutcomeKind::Launching, 18, EFI_SUCCESS)}},
       "handed off to the fast-boot handler; then launched",
       {"handed_off", "launching"},
       true},
      {"other codes are not the outcome",
       {{.type = EFI_ERROR_CODE, .data = Record(FastBootOutcomeKind::Launching, 18, EFI_SUCCESS)},
        {.value = FastBootOutcomeProgressCode + 1, .data = Record(FastBootOutcomeKind::Launching, 18, EFI_SUCCESS)}},
       "not tried",
       {},
       true},
      {"a longer header: the outcome after it is still read",
       {{.data = Record(FastBootOutcomeKind::RefusedAtEntry, 9, EFI_DEVICE_ERROR, 24)}},
       "refused at entry 9 (EFI_DEVICE_ERROR) [malformed record: header size 24, not 20]",
       {"refused_at_entry"},
       false},
      {"a header too short to be one",
       {{.data = Record(FastBootOutcomeKind::RefusedAtEntry, 9, EFI_DEVICE_ERROR, 16)}},
       "an outcome that cannot be read [malformed record: no extended data]",
       {"unreadable"},
       false},
      {"short data",
       {{.data = Record(FastBootOutcomeKind::RefusedAtEntry, 9, EFI_DEVICE_ERROR, 20, 8)}},
       "an outcome that cannot be read [malformed record: 8 bytes of outcome, 16 needed]",
       {"unreadable"},
       false},
      {"no extended data",
       {{}},
       "an outcome that cannot be read [malformed record: no extended data]",
       {"unreadable"},
       false},
      {"another record type",
       {{.data = Record(FastBootOutcomeKind::Launching, 18, EFI_SUCCESS, 20, 16, other)}},
       "launched [malformed record: extended data of type 00000000-1111-4222-8333-444444444444]",
       {"launching"},
       false},
      {"a kind the contract does not have",
       {{.data = Record(static_cast<FastBootOutcomeKind>(9), 1, EFI_SUCCESS)}},
       "an outcome that cannot be read [malformed record: unknown outcome kind 9]",
       {"unreadable"},
       false},
      {"an entry the sequence does not have",
       {{.data = Record(FastBootOutcomeKind::RefusedAtEntry, 19, EFI_UNSUPPORTED)}},
       "refused at entry 19 (EFI_UNSUPPORTED) [malformed record: there is no sequence entry 19]",
       {"refused_at_entry"},
       false},
      {"a pre-check the gate does not have",
       {{.data = Record(FastBootOutcomeKind::RefusedAtPreCheck, 0, EFI_UNSUPPORTED)}},
       "refused at pre-check 0 [malformed record: there is no pre-check 0]",
       {"refused_at_pre_check"},
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_codes = c.codes;
    const bootsim::BootReport report = Boot();
    std::vector<std::string> kinds;
    for (const auto &o : report.fastBoot.outcomes) kinds.push_back(o.kind);
    EXPECT_EQ(kinds, c.kinds);
    // Joins the traced outcomes in the way the report line does, so the two-record case gives
    // "handed off to the fast-boot handler; then launched".
    std::string traced;
    for (const auto &t : report.trace)
      if (t.service == "FastBootOutcome") traced += (traced.empty() ? "" : "; then ") + t.detail;
    EXPECT_EQ(traced.empty() ? "not tried" : traced, c.line) << "--trace shows each outcome where it was reported";
    EXPECT_FALSE(report.fastBoot.normalBootFollowed) << "no step ran after it";

    std::ostringstream text;
    bootsim::PrintBootText(text, report, 1);
    // The newlines on both sides pin the whole line; an extra remark about a malformed record
    // would fail a well-formed case.
    EXPECT_NE(text.str().find("\nFast boot: " + c.line + "\n"), std::string::npos) << text.str();
    const nlohmann::json j = bootsim::BootToJson(report).at("fast_boot");
    EXPECT_EQ(j.at("description"), c.line);
    // An unreadable outcome still counts as tried; only an empty list does not.
    EXPECT_EQ(j.at("tried"), !c.kinds.empty());
    for (const auto &o : j.at("outcomes")) EXPECT_EQ(o.at("well_formed"), c.wellFormed) << o.dump();
  }
}

// The gate itself reporting: the outcome is the one step 21 made, and the
// normal boot went on after it.
TEST_F(FastBootReportTest, TheGatesOwnRefusalsReadBackWithTheirStep) {
  g_publishPolicy = true;
  // Each case adds one obstacle to a platform where fast boot is enabled: a BootNext variable for
  // pre-check 1, a capsule for pre-check 2.
  const struct {
    const char *what;
    std::string more;
    std::string line;
  } cases[] = {
      {"BootNext asks for another target", "[[variable]]\nname = \"BootNext\"\nu16 = 1\n",
       "refused at pre-check 1; the normal boot followed"},
      {"a capsule is pending", "[[capsule]]\nguid = \"6DCBD5ED-E82D-4C44-BDA1-7194199AD92A\"\nhex = \"01\"\n",
       "refused at pre-check 2; the normal boot followed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const bootsim::BootReport report = Boot(WithBootDriver(c.more));
    // Fatal, because without a call to the boot manager's entry the later checks would say nothing
    // about the gate.
    ASSERT_TRUE(report.bdsEntryCalled);
    EXPECT_EQ(bootsim::DescribeFastBoot(report.fastBoot), c.line);
    // Also fatal, as the following lines index the first outcome.
    ASSERT_EQ(report.fastBoot.outcomes.size(), 1u);
    EXPECT_EQ(report.fastBoot.outcomes[0].step, std::optional<unsigned>(BootFlowStepNumber::FastBootGate));
    EXPECT_EQ(report.fastBoot.outcomes[0].problem, "") << "the driver lays the record out as the contract says";
    // The text of a pre-check refusal leaves the status out, so it is checked here on the outcome
    // itself.
    EXPECT_EQ(report.fastBoot.outcomes[0].status, std::optional<EFI_STATUS>(EFI_UNSUPPORTED));
  }
}

// Writes the page to a string and looks for the section's id and the outcome's paragraph. The kind
// doubles as the CSS class, and the closing tag in the pattern shows that nothing follows the
// status.
TEST_F(FastBootReportTest, TheOutcomeIsOnTheBootPage) {
  g_codes = {{.data = Record(FastBootOutcomeKind::RefusedAtEntry, 12, EFI_NOT_FOUND)}};
  const bootsim::BootReport report = Boot();
  std::ostringstream page;
  bootsim::WriteHtmlPage(page, {"stand-in.toml", ""}, {report}, 1);
  EXPECT_NE(page.str().find("id=\"boot1-fast-boot\""), std::string::npos);
  EXPECT_NE(page.str().find("<p class=\"fast-boot refused_at_entry\">refused at entry 12 (EFI_NOT_FOUND)</p>"),
            std::string::npos)
      << page.str();
}

// Separates two counts: calls made to ConnectController, and drivers those calls started. With two
// recursive passes the first starts everything and the second finds nothing left, so 2 calls are
// counted but only 1 that started a driver.
TEST_F(FastBootReportTest, ARecursiveConnectIsOneCallHoweverManyChildrenItReaches) {
  const struct {
    const char *what;
    unsigned recursive;
    bool plain;
    unsigned calls, started;
  } cases[] = {
      {"nothing connected", 0, false, 0, 0},
      {"one recursive call down to the disk", 1, false, 1, 1},
      {"the same again starts nothing new", 2, false, 2, 1},
      {"a plain call after it", 1, true, 2, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both globals are set in every round, so no setting is left over from the previous case.
    g_recursiveConnects = c.recursive;
    g_plainConnect = c.plain;
    const bootsim::BootReport report = Boot();
    EXPECT_EQ(report.connectCalls, c.calls);
    EXPECT_EQ(report.connectCallsStartedDriver, c.started);
    // The plain call appears only together with a recursive one, so the other branch covers just
    // the case that connects nothing.
    if (c.recursive != 0) {
      EXPECT_GT(report.devices.size(), 3u) << "the recursion reached the disk";
      // More than two starts against a single counted call shows that the call count does not grow
      // with the depth.
      EXPECT_GT(report.driverStarts, 2u) << "the bus, the SATA driver and the drivers of the disk, in one call";
    } else {
      EXPECT_EQ(report.driverStarts, 0u);
    }
    std::ostringstream text;
    bootsim::PrintBootText(text, report, 1);
    // Matches the line up to the semicolon only, for instance "1 (of 2 calls; ", and leaves the
    // figures after it open.
    EXPECT_NE(text.str().find(
                  fmt::format("ConnectController calls that started a driver: {} (of {} calls; ", c.started, c.calls)),
              std::string::npos)
        << text.str();
  }
}

}  // namespace
}  // namespace bootsim_test
