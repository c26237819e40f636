// The end of a fast boot: the hand-off to the platform's handler (BootFlow
// while it runs, the launch protocol it may call), the UEFI launch (TPL,
// optional data, POST code and debug print) and the legacy launch (BBS
// priorities, the disk's entry, its checksum).
#include <algorithm>

#include "bootselect_fastboot/sequence_fixture.h"
#include "sim/components/legacy_bios.h"
#include "sim/devices/debug_scratch.h"
#include "sim/devices/extended_cmos.h"
#include "uefi/protocol/simple_text.h"
#include "zynboot/trace_hub.h"

namespace fastboot_test {
namespace {

// The disk as the legacy BIOS names it, and as the test finds its handle.
constexpr const char *SataDisk = "Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)";
// The same disk in the generic text form: type 3 is a messaging node and subtype 18 is SATA. The
// body 0000 FFFF 0000 holds the port, the port multiplier and the LUN, the same three values as in
// Sata(0x0,0xFFFF,0x0). HandleAt needs this spelling, the BBS entries the other.
constexpr const char *SataDiskHandle = "Pci(0x17,0x0)/Path(3,18,0000FFFF0000)";

// ---------------------------------------------------------------- hand-off
class HandOffTest : public SequenceTest {
 public:
  // Every test of this suite starts with a platform handler. The test of the missing handler
  // switches it off again for its own row.
  HandOffTest() { withHandler_ = true; }
};

// Here the handler returns without booting anything, which HandOffLaunch answers with EFI_ABORTED.
// The test compares BootFlow as the handler saw it with BootFlow afterwards, and checks that the
// launch protocol is gone by the time HandOffLaunch returns.
TEST_F(HandOffTest, BootFlowIsSevenWhileTheHandlerRunsAndZeroAfter) {
  EFI_STATUS status = EFI_SUCCESS;
  // Starts at true, so the final check fails if the boot never gets as far as looking for the
  // protocol.
  bool protocolLeft = true;
  InBoot([&] {
    status = bootselect::HandOffLaunch();
    protocolLeft = !p_.Protocols().HandlesWith(FastBootLaunchProtocolGuid).empty();
  });
  EXPECT_EQ(status, EFI_ABORTED);
  EXPECT_EQ(bootFlowInHandler_, BootFlowHandOff);
  EXPECT_EQ(BootFlow(), 0u);
  // BootFlow goes back to zero by value: the variable must still be in the store, with its usual
  // attributes.
  const sim::StoredVariable *v = p_.Variables().Find(BootFlowVariableName, BootFlowVariableGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, BootFlowVariableAttributes);
  EXPECT_EQ(calls_, (std::vector<Call>{{"Handler", TPL_APPLICATION}}));
  EXPECT_EQ(Outcomes(p_), (std::vector<Outcome>{{FastBootOutcomeKind::HandedOff, 17, EFI_SUCCESS}}));
  EXPECT_FALSE(protocolLeft) << "the normal boot's handler call must not find a launch of this record";
}

// Both rows must leave no trace: no handler call, no launch protocol and no reported outcome. The
// second row also shows that the error of the failed BootFlow write is returned unchanged.
TEST_F(HandOffTest, WithoutAHandlerOrWhenBootFlowCannotBeWrittenNothingIsHandedOver) {
  struct Case {
    const char *name;
    bool handler;
    bool bootFlowFails;
    EFI_STATUS status;
  } cases[] = {
      {"no handler", false, false, EFI_NOT_FOUND},
      {"BootFlow refused", true, true, EFI_WRITE_PROTECTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    withHandler_ = c.handler;
    // The list of calls is a member of the fixture and isn't tied to one boot, so it is emptied
    // for each row.
    calls_.clear();
    if (c.bootFlowFails) {
      // Only writes to BootFlow fail. An empty optional lets every other variable write go
      // through, so the refusal can't come from anywhere else.
      p_.Variables().SetWriteFault([](const sim::VariableWrite &w) -> std::optional<EFI_STATUS> {
        if (w.name == std::u16string(BootFlowVariableName)) return EFI_WRITE_PROTECTED;
        return std::nullopt;
      });
    }
    EFI_STATUS status = EFI_SUCCESS;
    bool protocolLeft = true;
    InBoot([&] {
      status = bootselect::HandOffLaunch();
      protocolLeft = !p_.Protocols().HandlesWith(FastBootLaunchProtocolGuid).empty();
    });
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(protocolLeft);
    EXPECT_TRUE(Outcomes(p_).empty());
    // An empty function takes the fault away again before the next boot starts.
    p_.Variables().SetWriteFault({});
    machine_.Reboot();
  }
}

// ---------------------------------------------------------------- legacy launch
class LegacyLaunchTest : public SequenceTest {
 public:
  // Two controllers with one disk each, so that the launch has to pick the right one of two hard
  // disks. The first controller is the one the SataDisk texts name at device 0x17. The policy says
  // that the last boot was a legacy one.
  LegacyLaunchTest() {
    policy_.LastBootWasUefi = 0;
    devices_.AddSata().AddDisk(0, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
    devices_.AddSata(0x18).AddDisk(0, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
    devices_.Install();
  }
  // The entries: floppy, the disk, another disk; then those that are not
  // booted (priorities past the bootable range).
  sim::components::LegacyBiosSpec Spec() {
    // The priorities are chosen for their edges. 0xFFFB is the last value below
    // BBS_DO_NOT_BOOT_FROM (0xFFFC), so a single step back takes that entry out of the bootable
    // range. The order matters too, since the tests expect the disk at index 1.
    sim::components::LegacyBiosSpec spec;
    spec.entries = {
        {BBS_FLOPPY, "", "Floppy", 0},
        {BBS_HARDDISK, SataDisk, "SATA disk", 3},
        {BBS_HARDDISK, "Pci(0x18,0x0)/Sata(0x0,0xFFFF,0x0)", "Other disk", 0xFFFB},
        {BBS_CDROM, "", "Not bootable", BBS_DO_NOT_BOOT_FROM},
        {BBS_CDROM, "", "Unprioritized", BBS_UNPRIORITIZED_ENTRY},
    };
    return spec;
  }
  // A 16-bit sum of the characters, each taken as unsigned so that the sign of char has no effect.
  // "SATA disk" gives 83+65+84+65+32+100+105+115+107 = 756.
  static uint16_t Checksum(const std::string &description) {
    uint16_t sum = 0;
    for (char ch : description) sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(ch));
    return sum;
  }
  // Runs the launch with the disk at diskText remembered by the last-boot
  // check.
  sim::BootEnd Launch(sim::components::LegacyBios &csm, const std::string &diskText, EFI_STATUS *status) {
    (void)csm;
    // The devices are connected first, because HandleAt can find the disk only once its handle
    // exists. If the legacy boot succeeds, LaunchLegacy doesn't return and the caller's status
    // keeps its starting value. How the boot ended is therefore read from the returned BootEnd.
    return RunBoot([&, status] {
      ConnectAll();
      State().FastBoot.LegacyBootDisk = HandleAt(diskText);
      *status = bootselect::LaunchLegacy();
    });
  }
  void ConnectAll() { devices_.ConnectAll(); }
};

// Priorities before: 0, 3, 0xFFFB and two past the bootable range. The disk gets 0, the floppy
// moves from 0 to 1, and the other disk moves from 0xFFFB to 0xFFFC, which is
// BBS_DO_NOT_BOOT_FROM. The last two entries end at that same value, the unprioritized one
// included.
TEST_F(LegacyLaunchTest, TheDiskTakesTheFirstPlaceAndEveryOtherEntryStepsBack) {
  sim::components::LegacyBios csm(p_, Spec());
  // The checksum is left out here, so the choice rests on the disk's path alone.
  policy_.CheckLegacyChecksum = 0;
  EFI_STATUS status = EFI_NOT_STARTED;
  sim::BootEnd end = Launch(csm, SataDiskHandle, &status);
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LegacyBoot) << end.haltReason;
  EXPECT_EQ(end.bbsIndex, 1u);
  std::vector<uint16_t> priorities;
  for (const BBS_TABLE &e : csm.Entries()) priorities.push_back(static_cast<uint16_t>(e.BootPriority));
  EXPECT_EQ(priorities,
            (std::vector<uint16_t>{1, 0, BBS_DO_NOT_BOOT_FROM, BBS_DO_NOT_BOOT_FROM, BBS_DO_NOT_BOOT_FROM}));
  // The hook runs exactly once, and with the TPL already raised.
  EXPECT_EQ(calls_, (std::vector<Call>{{"BeforeStart", TPL_CALLBACK}}));
  EXPECT_TRUE(State().FastBoot.Launched);
  EXPECT_EQ(p_.Variables().Find(u"BootCurrent", EFI_GLOBAL_VARIABLE), nullptr) << "no option number for a legacy disk";
  auto groups = p_.SignalledGroups();
  EXPECT_NE(std::find(groups.begin(), groups.end(), EFI_EVENT_GROUP_READY_TO_BOOT), groups.end());
  EXPECT_EQ(watch_.PostCodes16(), std::vector<uint64_t>{0xFB});
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
}

// The first row remembers the controller's handle, which no BBS entry names. The second names the
// right disk but expects a checksum of 757 where the description gives 756. Both must return
// before the hook runs, with Launched still false and the TPL back at application level.
TEST_F(LegacyLaunchTest, NothingIsBootedWithoutTheDisksEntryOrWithAnotherDescription) {
  struct Case {
    const char *name;
    std::string disk;  // the handle the last-boot check remembered
    uint8_t checkChecksum;
    int checksumDelta;  // added to the right checksum
    EFI_STATUS status;
  } cases[] = {
      {"disk without a BBS entry", "PciRoot(0x0)/Pci(0x17,0x0)", 0, 0, EFI_NOT_FOUND},
      {"description changed", SataDiskHandle, 1, 1, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that no priorities changed by an earlier launch carry over.
    sim::components::LegacyBios csm(p_, Spec());
    policy_.CheckLegacyChecksum = c.checkChecksum;
    policy_.LastBootChecksum = static_cast<UINT16>(Checksum("SATA disk") + c.checksumDelta);
    calls_.clear();
    EFI_STATUS status = EFI_NOT_STARTED;
    sim::BootEnd end = Launch(csm, c.disk, &status);
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(State().FastBoot.Launched);
    EXPECT_EQ(p_.Events().CurrentTpl(), TPL_APPLICATION);
    machine_.Reboot();
  }
}

// The whole chain in one boot: HandOffLaunch calls the handler, the handler calls the launch
// protocol, and that starts the legacy disk. Since the boot doesn't return, there is no status to
// check. The two outcomes must appear in this order, the hand-off before the launch.
TEST_F(HandOffTest, TheHandlersLaunchBootsTheRecordedTarget) {
  policy_.LastBootWasUefi = 0;
  policy_.DirectLaunch = 0;
  devices_.AddSata().AddDisk(0, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
  devices_.Install();
  sim::components::LegacyBiosSpec spec;
  spec.entries = {{BBS_HARDDISK, SataDisk, "SATA disk", 2}};
  sim::components::LegacyBios csm(p_, spec);
  handlerMode_ = HandlerMode::CallLaunch;
  sim::BootEnd end = RunBoot([&] {
    devices_.ConnectAll();
    State().FastBoot.LegacyBootDisk = HandleAt(SataDiskHandle);
    bootselect::HandOffLaunch();
  });
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LegacyBoot) << end.haltReason;
  EXPECT_EQ(end.bbsDescription, "SATA disk");
  EXPECT_EQ(bootFlowInHandler_, BootFlowHandOff);
  EXPECT_EQ(Outcomes(p_), (std::vector<Outcome>{{FastBootOutcomeKind::HandedOff, 17, EFI_SUCCESS},
                                                {FastBootOutcomeKind::Launching, 17, EFI_SUCCESS}}));
}

// ---------------------------------------------------------------- UEFI launch
class UefiLaunchTest : public SequenceTest {
 public:
  UefiLaunchTest() {
    cmos_.Set(DebugEnableCmosIndex, 1);
    devices_.AddSata().AddDisk(0, {.backing = DiskWith({{u"\\EFI\\os\\loader.efi", loader_}})});
    devices_.Install();
    // Ties the loader's bytes to a function of the test: when an image with these bytes is
    // started, the function notes the TPL and the load options it finds. Without load options it
    // leaves optionsInImage_ alone, so an empty vector means that none were passed.
    images_.push_back({loader_, sim::ImageBehaviour::Host("loader", [this](EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
                         tplInImage_ = p_.Events().CurrentTpl();
                         auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(
                             p_.Protocols().Find(image, EFI_LOADED_IMAGE_PROTOCOL_GUID));
                         if (loaded != nullptr && loaded->LoadOptions != nullptr) {
                           const auto *o = static_cast<const uint8_t *>(loaded->LoadOptions);
                           optionsInImage_.assign(o, o + loaded->LoadOptionsSize);
                         }
                         return EFI_SUCCESS;
                       })});
  }
  // The loader's full path on this boot's partition.
  void RecordLoader(const Bytes &optionalData) {
    // A boot of its own, used only to learn the partition's path, which exists once the devices
    // are connected. The reboot after it lets the launch under test begin in a fresh boot with
    // nothing but the record.
    InBoot([&] {
      devices_.ConnectAll();
      // "/Path(4,1,01" matches a media node (type 4) of the hard-drive kind (subtype 1) whose body
      // starts with 01, the low byte of partition number 1.
      Record(dp::Append(dp::AsPath(PathAt("/Path(4,1,01")), dp::FilePath(u"\\EFI\\os\\loader.efi")), optionalData);
    });
    machine_.Reboot();
  }
  // Static, because a boot service is a plain function pointer and has no way to reach the test
  // object.
  static inline std::vector<EFI_TPL> raised_;
  static inline decltype(EFI_BOOT_SERVICES::RaiseTPL) raiseTpl_ = nullptr;
  // Notes the level and passes the call on, so the TPL really changes and the levels checked
  // elsewhere stay true.
  static EFI_TPL EFIAPI RecordRaise(EFI_TPL tpl) {
    raised_.push_back(tpl);
    return raiseTpl_(tpl);
  }

  Bytes loader_ = Loader(1);
  EFI_TPL tplInImage_ = 0;
  Bytes optionsInImage_;
  sim::ExtendedCmos cmos_;
  sim::DebugScratch scratch_{0x05};
};

TEST_F(UefiLaunchTest, TheImageStartsAtTplCallbackWithTheRecordedOptionalData) {
  // A zero byte in the middle and no terminator: the data has to travel by its length and not as a
  // string.
  const Bytes options = {'-', 'q', 0, 1};
  RecordLoader(options);
  uint8_t usbPolicyRecord[64] = {};
  EFI_STATUS status = EFI_NOT_STARTED;
  EFI_TPL tplAfter = 0;
  BOOLEAN launched = FALSE;
  InBoot([&] {
    devices_.ConnectAll();
    State().FastBoot.UsbPolicyRecord = usbPolicyRecord;
    // Cleared only after the devices are connected, so that TPL raises made while connecting are
    // not taken for the launch's own.
    raised_.clear();
    raiseTpl_ = p_.BootServices()->RaiseTPL;
    // The real service was saved just before, since RecordRaise calls it. It is put back as soon
    // as the launch returns, before anything else runs in this boot.
    p_.BootServices()->RaiseTPL = RecordRaise;
    status = bootselect::LaunchUefi();
    p_.BootServices()->RaiseTPL = raiseTpl_;
    tplAfter = p_.Events().CurrentTpl();
    launched = bootselect::IsFastBootLaunched();
    // The record lives on the test's stack, so the pointer must not outlast this function.
    State().FastBoot.UsbPolicyRecord = nullptr;
  });
  EXPECT_EQ(status, EFI_SUCCESS) << "the loader's own status";
  ASSERT_FALSE(raised_.empty());
  // The very first raise goes to TPL_HIGH_LEVEL, while the image is loaded and started at
  // TPL_CALLBACK.
  EXPECT_EQ(raised_.front(), TPL_HIGH_LEVEL);
  EXPECT_EQ(watch_.loadTpls, std::vector<EFI_TPL>{TPL_CALLBACK});
  EXPECT_EQ(tplInImage_, TPL_CALLBACK);
  EXPECT_EQ(tplAfter, TPL_APPLICATION) << "a loader that returns gives the boot flow back at its own TPL";
  EXPECT_EQ(optionsInImage_, options);
  EXPECT_TRUE(launched);
  EXPECT_EQ(usbPolicyRecord[FastBootUsbPolicyByte], 1);
  EXPECT_EQ(watch_.PostCodes16(), std::vector<uint64_t>{0xFB});
  EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
  ASSERT_FALSE(p_.TraceHubModel().Messages().empty());
  EXPECT_EQ(p_.TraceHubModel().Messages().back().text, "POSTCODE = <000000FB>\r\n");
}

// A direct launch signals ReadyToBoot for the recorded option and calls the
// hook's second member; through the handler neither happens here.
TEST_F(UefiLaunchTest, DirectLaunchSignalsReadyToBootAndCallsTheHook) {
  RecordLoader({});
  // The record made above serves both rounds. With 0 the loader still starts, but no ReadyToBoot
  // is signalled, no BootCurrent is written and the hook isn't called.
  for (uint8_t direct : {0, 1}) {
    SCOPED_TRACE(direct);
    policy_.DirectLaunch = direct;
    policy_.LastBootOption = 7;
    calls_.clear();
    bool readyToBoot = false;
    InBoot([&] {
      devices_.ConnectAll();
      bootselect::LaunchUefi();
      auto groups = p_.SignalledGroups();
      readyToBoot = std::find(groups.begin(), groups.end(), EFI_EVENT_GROUP_READY_TO_BOOT) != groups.end();
    });
    EXPECT_EQ(readyToBoot, direct == 1);
    EXPECT_EQ(p_.Variables().Find(u"BootCurrent", EFI_GLOBAL_VARIABLE) != nullptr, direct == 1);
    const std::vector<Call> expected =
        direct == 1 ? std::vector<Call>{{"BeforeStart", TPL_CALLBACK}} : std::vector<Call>{};
    EXPECT_EQ(calls_, expected);
    EXPECT_TRUE(optionsInImage_.empty()) << "no optional data: the load options stay untouched";
    machine_.Reboot();
  }
}

// A console that records what the launch asked of it.
struct RecordingConsole {
  // Static for the same reason as the TPL recorder: console functions get no context of the
  // test's. It has to point at a live list for as long as the console is in use.
  static inline std::vector<std::string> *seen = nullptr;
  static EFI_STATUS EFIAPI Clear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
    seen->push_back("clear");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
    seen->push_back(visible ? "cursor on" : "cursor off");
    return EFI_SUCCESS;
  }
};

// The cursor is hidden for the loader; a shell that starts later (either
// kind, each once) gets a clear screen and its cursor back.
TEST_F(UefiLaunchTest, AShellStartedAfterTheLaunchGetsAClearScreenAndItsCursor) {
  RecordLoader({});
  std::vector<std::string> seen, atStart;
  RecordingConsole::seen = &seen;
  // Only the two members set below can be called. The rest stay null, so the launch has to manage
  // with clearing the screen and switching the cursor.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console{};
  console.ClearScreen = RecordingConsole::Clear;
  console.EnableCursor = RecordingConsole::Cursor;
  int marker = 0;
  InBoot([&] {
    devices_.ConnectAll();
    p_.SystemTable()->ConOut = &console;
    bootselect::LaunchUefi();
    // A copy taken before any shell appears, which separates what the launch did from what the
    // later notifications do.
    atStart = seen;
    // Three handles, but only two reactions: the second ShellProtocol handle must change nothing.
    // That gives one "cursor off" from the launch plus two pairs of "clear" and "cursor on".
    p_.AddHandle({{ShellProtocolGuid, &marker}});
    p_.AddHandle({{ShellProtocolGuid, &marker}});
    p_.AddHandle({{ShellEnvironmentProtocolGuid, &marker}});
    p_.SystemTable()->ConOut = nullptr;
  });
  RecordingConsole::seen = nullptr;
  EXPECT_EQ(atStart, std::vector<std::string>{"cursor off"});
  EXPECT_EQ(seen, (std::vector<std::string>{"cursor off", "clear", "cursor on", "clear", "cursor on"}));
}

}  // namespace
}  // namespace fastboot_test
