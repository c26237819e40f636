// The chipset console hook's phases, the trusted-device steps, the input
// filter between steps 37 and 39, the graphics platform notification and
// the boot-state marker, against models of the platform components.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "chipset_console_fixture.h"
#include "sim/components/console_phase.h"
#include "sim/components/gop_platform.h"
#include "sim/components/platform_tpl_callback.h"
#include "sim/components/trusted_devices.h"
#include "uefi/protocol/simple_text.h"
#include "zynboot/pcd_tokens.h"
#include "zynboot/platform_data.h"

namespace chipset_test {
namespace {

using sim::components::TrustedDeviceSettings;

// Runs the console and trusted-device hooks inside a simulated boot and checks what they leave
// behind. A test first prepares PCDs, variables and platform component models, then hands the
// steps to Boot, which installs the devices and runs the driver entry before them. The models
// record the calls they get, so results are read from them, from the variable store, from the
// handle database or from the trace. Whatever the hooks are to find has to be in place before the
// step that looks for it. Parameterised classes add a table of cases to a shared fixture.
class TrustedDeviceTest : public ChipsetConsoleTest {
 protected:
  TrustedDeviceTest() {
    // The platform's PCD database defines both tokens.
    p_.Pcd().SetBool(TrustedDevicesSupportedPcdToken, false);
    p_.Pcd().SetBool(ConsolePhase2SkipPcdToken, false);
  }
  // Builds the model from the settings and keeps it in the fixture, so that its recorded calls can
  // still be read after Boot returns. A test that leaves this call out runs on a platform without
  // these protocols.
  void Trusted(TrustedDeviceSettings settings) {
    trusted_ = std::make_unique<sim::components::TrustedDevices>(p_, std::move(settings));
  }
  // Compares the stored bytes as a whole: a value of another length, or a non-zero byte other than
  // 1, does not count as supported.
  bool Supported() { return p_.Pcd().Value(TrustedDevicesSupportedPcdToken) == std::vector<uint8_t>{1}; }
  // "ConIn" and "ConOut" as the console variables hold them.
  void Consoles(const dp::Bytes &in, const dp::Bytes &out) {
    SetVariable(u"ConIn", EFI_GLOBAL_VARIABLE, 0x7, in);
    SetVariable(u"ConOut", EFI_GLOBAL_VARIABLE, 0x7, out);
  }
  // Handed p_ when it is built. As a member of the derived class it is destroyed before the
  // platform in the base class.
  std::unique_ptr<sim::components::TrustedDevices> trusted_;
};

class ConfigureTest : public TrustedDeviceTest, public ::testing::WithParamInterface<std::pair<EFI_STATUS, bool>> {};

// EFI_ALREADY_STARTED counts as an answer of support just like EFI_SUCCESS. With EFI_DEVICE_ERROR
// the PCD stays at the FALSE set by the constructor and the variable must not exist.
TEST_P(ConfigureTest, ConfigureAnswerDecidesSupport) {
  const auto [configure, supported] = GetParam();
  Trusted({.mode = 2, .connectConsoles = false, .configure = configure});
  Boot([&] { bootselect::TrustedDeviceSetup(); });
  EXPECT_EQ(Supported(), supported);
  const sim::StoredVariable *v = p_.Variables().Find(u"TrustedDeviceSupported", TrustedDeviceVariableGuid);
  // Checks both directions: the variable is there exactly when support is expected. In the error
  // case v is null and the block below is skipped.
  ASSERT_EQ(v != nullptr, supported);
  if (v) {
    // Boot service access alone makes the variable volatile and hides it from the running system,
    // so it has to be made again in a later boot.
    EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    EXPECT_EQ(v->data, std::vector<uint8_t>{1});
  }
  // The mode comes from the information copy made at start-up.
  ASSERT_EQ(trusted_->ConfigureCalls().size(), 1u);
  const auto &call = trusted_->ConfigureCalls()[0];
  EXPECT_EQ(call.mode, 2);
  EXPECT_EQ(call.base, TrustedDeviceConfigureBase);
  EXPECT_EQ(call.length, TrustedDeviceConfigureLength);
  EXPECT_EQ(call.flags, 0);
  // The console question is asked once with the same mode 2, even in the case where configuring
  // failed.
  EXPECT_EQ(trusted_->ConsoleConnectAsked(), std::vector<UINT8>{2});
}

INSTANTIATE_TEST_SUITE_P(Answers, ConfigureTest,
                         ::testing::Values(std::pair{EFI_SUCCESS, true}, std::pair{EFI_ALREADY_STARTED, true},
                                           std::pair{EFI_DEVICE_ERROR, false}));

// Trusted is not called, so the step finds no protocol. It must leave the PCD FALSE and write no
// variable at all.
TEST_F(TrustedDeviceTest, WithoutTheInformationProtocolNothingHappens) {
  Boot([&] { bootselect::TrustedDeviceSetup(); });
  EXPECT_FALSE(Supported());
  EXPECT_TRUE(p_.Variables().Writes().empty());
}

// One output path against one platform answer. bothFound is the expected return value and also
// tells whether a graphics output comes up.
struct TrustedConsoleCase {
  const char *name;
  dp::Bytes out;
  std::optional<dp::Bytes> givenPath;  // the console path protocol's answer
  bool bothFound;
};

class TrustedConsoleTest : public TrustedDeviceTest, public ::testing::WithParamInterface<TrustedConsoleCase> {};

// The input path is the same in the four cases, so the result turns on the output alone. The
// onboard output is trusted without the platform's help, while the add-in card's output needs the
// platform to name it.
TEST_P(TrustedConsoleTest, ConnectionNeedsATrustedInputAndOutput) {
  const TrustedConsoleCase &c = GetParam();
  AddDisplay(true, {kFirstOutput});
  AddDisplay(false, {kFirstOutput, kSecondOutput});
  Consoles(dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0), sim::devices::nodes::Usb(3)}), c.out);
  TrustedDeviceSettings settings;
  settings.consolePath = c.givenPath;
  Trusted(settings);
  BOOLEAN found = FALSE;
  Boot([&] {
    // Connecting the root bridges first gives the PCI functions handles, which the trusted step
    // needs to find a controller from a console path.
    bootselect::ConnectRootBridges();
    found = bootselect::TrustedConsoleConnect();
  });
  EXPECT_EQ(found, c.bothFound ? TRUE : FALSE);
  // A trusted output is reached through its controller, connected
  // recursively: every output of it comes up.
  EXPECT_EQ(GraphicsOutputs().empty(), !c.bothFound);
}

// The last two cases differ in the output number alone. The console names output 0x80010100; a
// platform answer of 0x80010100 matches, while 0x80010200 on the same card does not. The
// comparison therefore covers the whole path and not just the controller.
INSTANTIATE_TEST_SUITE_P(
    Paths, TrustedConsoleTest,
    ::testing::Values(TrustedConsoleCase{"OnboardOutput", OutputOf(OnboardPath(), kFirstOutput), std::nullopt, true},
                      TrustedConsoleCase{"AddInOutput", OutputOf(AddInPath(), kFirstOutput), std::nullopt, false},
                      TrustedConsoleCase{"AddInOutputThePlatformNames", OutputOf(AddInPath(), kFirstOutput),
                                         OutputOf(AddInPath(), kFirstOutput), true},
                      TrustedConsoleCase{"PlatformNamesAnotherOutput", OutputOf(AddInPath(), kFirstOutput),
                                         OutputOf(AddInPath(), kSecondOutput), false}),
    [](const auto &info) { return std::string(info.param.name); });

class TrustedConnectTest : public TrustedDeviceTest, public ::testing::WithParamInterface<bool> {};

// The test body overrides the FALSE that the fixture's constructor put into the PCD. With FALSE
// the keyboard count stays 0, which also shows that connecting the root bridges does not bring the
// keyboard up by itself.
TEST_P(TrustedConnectTest, StepFortyOneConnectsTrustedControllersOnlyWhenSupported) {
  devices_->AddXhci().AddKeyboard(1);
  p_.Pcd().SetBool(TrustedDevicesSupportedPcdToken, GetParam());
  Trusted({.connect = {{0, 0x14, 0}}});
  Boot([&] {
    bootselect::ConnectRootBridges();
    bootselect::ConnectTrustedControllers();
  });
  EXPECT_EQ(p_.Protocols().HandlesWith(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID).size(), GetParam() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Pcd, TrustedConnectTest, ::testing::Bool());

// Three USB keyboards behind one xHCI, connected before step 37.
class InputFilterTest : public TrustedDeviceTest {
 protected:
  // Has to run before Boot, because Boot installs the devices that were added up to then.
  void ThreeKeyboards() {
    devices_->AddXhci().AddKeyboard(1).AddKeyboard(2).AddKeyboard(3);
    Trusted({.inputFilter = true});
  }
  // A connect can create child handles that the running pass does not visit, so later passes give
  // them their own connect. The status is ignored, since many handles have no driver and answer
  // with an error.
  void ConnectAll() {
    for (int pass = 0; pass < 4; ++pass)
      for (EFI_HANDLE h : p_.Protocols().AllHandles()) p_.BootServices()->ConnectController(h, nullptr, nullptr, TRUE);
  }
  // Goes through the boot services table and not through the handle database, because the filter
  // works by replacing LocateHandleBuffer in that table. The buffer belongs to the caller, so the
  // handles are copied out before it is freed.
  std::vector<EFI_HANDLE> Lookup(const EFI_GUID &protocol) {
    UINTN count = 0;
    EFI_HANDLE *buffer = nullptr;
    EXPECT_EQ(p_.BootServices()->LocateHandleBuffer(ByProtocol, &protocol, nullptr, &count, &buffer), EFI_SUCCESS);
    std::vector<EFI_HANDLE> out(buffer, buffer + count);
    p_.BootServices()->FreePool(buffer);
    return out;
  }
};

// With keyboards A, B, C the filtered lookup gives C, B, A: first and last change places and the
// middle one stays. The unfiltered lists are taken before the start, as the reference for both
// protocols.
TEST_F(InputFilterTest, KeyboardLookupsSwapTheEndsOnlyBetweenTheSteps) {
  ThreeKeyboards();
  Boot([&] {
    ConnectAll();
    const std::vector<EFI_HANDLE> own = Lookup(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID);
    const std::vector<EFI_HANDLE> text = Lookup(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID);
    // The indexes up to own[2] below need three entries. A failed ASSERT leaves just the lambda,
    // and Boot still finishes.
    ASSERT_EQ(own.size(), 3u);
    bootselect::StartInputFilter();
    bootselect::StartInputFilter();  // a second start must not keep the filter as the original
    EXPECT_EQ(Lookup(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID), (std::vector<EFI_HANDLE>{own[2], own[1], own[0]}));
    EXPECT_EQ(Lookup(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID), text) << "only the extended input lookup is filtered";
    bootselect::EndInputFilter();
    // Holds only if the end step put the first saved lookup back. Had the second start saved the
    // filter itself, this lookup would still come back swapped.
    EXPECT_EQ(Lookup(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID), own);
  });
}

// With a single entry, first and last are the same handle, so the swap must change nothing
// although the filter is active.
TEST_F(InputFilterTest, OneKeyboardComesBackAsItIs) {
  devices_->AddXhci().AddKeyboard(1);
  Trusted({.inputFilter = true});
  Boot([&] {
    ConnectAll();
    const std::vector<EFI_HANDLE> own = Lookup(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID);
    bootselect::StartInputFilter();
    EXPECT_EQ(Lookup(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID), own);
    bootselect::EndInputFilter();
  });
}

TEST_F(InputFilterTest, EndAppliesTheStoredToggleStateToEveryKeyboard) {
  ThreeKeyboards();
  // The valid bit 0x80 and the Num Lock bit 0x02 together give 0x82, the value looked for in the
  // trace below.
  SetVariable(u"TdsToggleState", TrustedDeviceVariableGuid, 0x7, {EFI_TOGGLE_STATE_VALID | EFI_NUM_LOCK_ACTIVE});
  Boot([&] {
    ConnectAll();
    bootselect::StartInputFilter();
    bootselect::EndInputFilter();
  });
  const std::vector<std::string> calls = Calls("component:Keyboard.SetState");
  // Three entries for three keyboards: the state is set once on each, not just on the first one
  // found.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto &c : calls) EXPECT_NE(c.find(": 0x82"), std::string::npos) << c;
}

// The toggle state is stored but the filter protocol is missing. The end step must then leave the
// keyboards alone too, as it has no started filter to end.
TEST_F(InputFilterTest, WithoutTheFilterProtocolLookupsStayAsTheyAre) {
  devices_->AddXhci().AddKeyboard(1).AddKeyboard(2).AddKeyboard(3);
  SetVariable(u"TdsToggleState", TrustedDeviceVariableGuid, 0x7, {EFI_TOGGLE_STATE_VALID});
  Boot([&] {
    ConnectAll();
    auto *lookup = p_.BootServices()->LocateHandleBuffer;
    bootselect::StartInputFilter();
    // Comparing the table entry itself is stricter than comparing lookup results, because a filter
    // that passed the list through unchanged would be noticed as well.
    EXPECT_EQ(p_.BootServices()->LocateHandleBuffer, lookup);
    bootselect::EndInputFilter();
  });
  EXPECT_TRUE(Calls("component:Keyboard.SetState").empty());
}

TEST_F(TrustedDeviceTest, ConnectToEndRunsTheDispatcherWhenAPassMakesNoProgress) {
  // Nothing drives the function until the dispatcher has started a driver,
  // which here makes the handle the path names.
  PciFunctionSpec audio;
  audio.device = 0x1F;
  audio.function = 3;
  audio.baseClass = 0x04;
  audio.subClass = 0x03;
  devices_->AddPci(audio);
  const dp::Bytes path = dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 3), sim::devices::nodes::AcpiAdr(7)});
  // EFI_SUCCESS from the dispatcher means that a driver was started, so trying the path again is
  // worthwhile. The new handle appears only through this call.
  p_.Dxe().SetDispatcher([&] {
    p_.AddHandle(path, {});
    return EFI_SUCCESS;
  });
  Boot([&] {
    bootselect::ConnectRootBridges();
    EFI_HANDLE reached = nullptr;
    EXPECT_EQ(bootselect::ConnectDevicePathToEnd(p_.KeepPath(path), &reached), EFI_SUCCESS);
    EXPECT_EQ(reached, HandleAt(path));
    // One dispatch is enough: the next pass finds the handle and the loop ends.
    EXPECT_EQ(p_.Dxe().DispatchCalls(), 1u);
    EXPECT_EQ(bootselect::ConnectDevicePathToEnd(nullptr, nullptr), EFI_INVALID_PARAMETER);
    // Above TPL_APPLICATION the dispatcher may not run.
    const dp::Bytes other = dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 3), sim::devices::nodes::AcpiAdr(8)});
    EFI_TPL old = p_.BootServices()->RaiseTPL(TPL_CALLBACK);
    // With no progress and the dispatcher barred, the function gives up with EFI_NOT_FOUND and
    // does not keep looping. The dispatch count below therefore stays at 1.
    EXPECT_EQ(bootselect::ConnectDevicePathToEnd(p_.KeepPath(other), nullptr), EFI_NOT_FOUND);
    p_.BootServices()->RestoreTPL(old);
    EXPECT_EQ(p_.Dxe().DispatchCalls(), 1u);
  });
}

// An empty optional means that the HOB is not built at all, which is a different case from a HOB
// holding zero or a clear bit.
struct Phase2Case {
  const char *name;
  std::optional<UINT8> width;
  std::optional<bool> enable;
  bool skipPcd;
  unsigned calls;
};

class ConsolePhaseTest : public TrustedDeviceTest, public ::testing::WithParamInterface<Phase2Case> {};

// Phase 2 calls the platform if the skip PCD is FALSE, the width is non-zero and the enable bit is
// set. The group signal and the phase 6 installation are expected once in each case, so a skipped
// platform call must not hold them back.
TEST_P(ConsolePhaseTest, PhaseTwoCallsThePlatformOnlyWhenEverythingAgrees) {
  const Phase2Case &c = GetParam();
  p_.Pcd().SetBool(ConsolePhase2SkipPcdToken, c.skipPcd);
  sim::components::ConsolePhase phase(p_, {.width = c.width, .enable = c.enable});
  sim::HobBuilder hobs(BOOT_WITH_FULL_CONFIGURATION);
  phase.AddHobs(hobs);
  // The HOB list has to be in place before Boot, since the driver entry and the hooks run inside
  // it.
  p_.SetHobList(hobs.Build());
  Boot([&] {
    bootselect::ChipsetConsoleHookPhase2();
    bootselect::ChipsetConsoleHookPhase6();
  });
  EXPECT_EQ(phase.Phase2Calls(), c.calls);
  EXPECT_EQ(phase.GroupSignals(), 1u);
  EXPECT_EQ(phase.Phase6Installs(), 1u);
}

// The first case meets the conditions, and each later one breaks a single condition, so a failure
// points to the check at fault.
INSTANTIATE_TEST_SUITE_P(Conditions, ConsolePhaseTest,
                         ::testing::Values(Phase2Case{"AllAgree", 2, true, false, 1},
                                           Phase2Case{"PcdSkips", 2, true, true, 0},
                                           Phase2Case{"WidthZero", 0, true, false, 0},
                                           Phase2Case{"NoWidthHob", std::nullopt, true, false, 0},
                                           Phase2Case{"EnableBitClear", 2, false, false, 0},
                                           Phase2Case{"NoEnableHob", 2, std::nullopt, false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// current is the value the platform reports as active. An empty written or set means that this
// write or call must not happen.
struct NotifyCase {
  const char *name;
  UINT32 revision;
  UINT32 setupValue;
  UINT32 maximum;
  UINT32 current;
  std::optional<UINT32> written;  // the value "Setup" is written back with
  std::optional<UINT32> set;      // what SetCurrent was given
};

class GopPlatformTest : public ChipsetConsoleTest, public ::testing::WithParamInterface<NotifyCase> {
 protected:
  // Builds a full-size variable that is zero apart from the 32-bit setting. The copy by memcpy
  // works whatever the alignment of the offset.
  void SetupValue(UINT32 v) {
    std::vector<uint8_t> setup(SetupVariableSize, 0);
    std::memcpy(setup.data() + SetupGopSettingOffset, &v, sizeof v);
    SetVariable(u"Setup", SetupVariableGuid, 0x7, setup);
  }
};

// Registration comes before the installation, which then triggers the notification. A setting
// above the maximum is lowered and written back, and the platform is told the resulting value if
// its current one differs.
TEST_P(GopPlatformTest, NotificationHoldsTheSettingToTheMaximum) {
  const NotifyCase &c = GetParam();
  SetupValue(c.setupValue);
  sim::components::GopPlatform gop(
      p_, {.revision = c.revision, .maximum = c.maximum, .current = c.current, .withGraphicsOutput = false});
  Boot([&] {
    bootselect::RegisterGopPlatformNotify();
    gop.Install();
  });
  std::vector<sim::VariableWrite> setup = WritesOf(u"Setup");
  // The preloaded variable does not count as a write, so zero entries means that the hook left
  // "Setup" alone.
  ASSERT_EQ(setup.size(), c.written ? 1u : 0u);
  if (c.written) {
    UINT32 v = 0;
    std::memcpy(&v, setup[0].data.data() + SetupGopSettingOffset, sizeof v);
    EXPECT_EQ(v, *c.written);
    // A variable is replaced as a whole, and rewriting it with other attributes is refused by the
    // firmware. The hook must therefore give back the same attributes and the full size, not just
    // the changed setting.
    EXPECT_EQ(setup[0].attributes, 0x7u);
    EXPECT_EQ(setup[0].data.size(), SetupVariableSize);
  }
  EXPECT_EQ(WritesOf(u"NBGopPlatformData").size(), c.revision >= 1 ? 1u : 0u);
  std::optional<UINT32> set;
  for (const auto &call : gop.Calls()) {
    // The platform is called from within the notification, so these calls run at TPL_NOTIFY and
    // not at the level of the installing code.
    EXPECT_EQ(call.tpl, TPL_NOTIFY);
    if (call.kind == sim::components::GopPlatform::Call::Kind::SetCurrent) set = call.value;
  }
  EXPECT_EQ(set, c.set);
}

// Setting 5 with maximum 3 is stored as 3; SetCurrent(3) follows when the current value is 1, but
// not when it is already 3. Setting 2 fits, so nothing is stored and the current 0 becomes 2.
// Revision 0 ends the work before either step.
INSTANTIATE_TEST_SUITE_P(Values, GopPlatformTest,
                         ::testing::Values(NotifyCase{"AboveTheMaximum", 1, 5, 3, 3, 3, std::nullopt},
                                           NotifyCase{"AboveAndCurrentDiffers", 1, 5, 3, 1, 3, 3},
                                           NotifyCase{"WithinTheMaximum", 1, 2, 3, 0, std::nullopt, 2},
                                           NotifyCase{"RevisionZero", 0, 5, 3, 0, std::nullopt, std::nullopt}),
                         [](const auto &info) { return std::string(info.param.name); });

class GopNotifyArmedTest : public ChipsetConsoleTest, public ::testing::WithParamInterface<bool> {};

// The first installation fails (the "NBGopPlatformData" write is refused,
// or there is no "Setup" yet); the second runs through and closes the
// event, so a third changes nothing.
TEST_P(GopNotifyArmedTest, StaysArmedAfterAFailedWriteOrRead) {
  const bool failWrite = GetParam();
  if (failWrite) {
    // An empty result lets a write through, so "Setup" could still be written. Its absence after
    // the first installation shows that the hook stopped at the refused write.
    p_.Variables().SetWriteFault([](const sim::VariableWrite &w) -> std::optional<EFI_STATUS> {
      if (w.name == u"NBGopPlatformData") return EFI_DEVICE_ERROR;
      return std::nullopt;
    });
  }
  std::vector<uint8_t> setup(SetupVariableSize, 0);
  // Sets the low byte of the little-endian setting, which makes it 9 and so above the maximum of
  // 3.
  setup[SetupGopSettingOffset] = 9;
  // In the other case the missing variable is itself the failure, so it is preloaded later,
  // between the first and second installation.
  if (failWrite) SetVariable(u"Setup", SetupVariableGuid, 0x7, setup);
  sim::components::GopPlatform gop(p_, {.revision = 1, .maximum = 3, .current = 3, .withGraphicsOutput = false});
  Boot([&] {
    bootselect::RegisterGopPlatformNotify();
    gop.Install();
    EXPECT_TRUE(WritesOf(u"Setup").empty()) << "the first notification went on after its failure";
    p_.Variables().SetWriteFault(nullptr);
    if (!failWrite) p_.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, setup);
    gop.Install();
    gop.Install();
  });
  // Of three installations the second alone writes "Setup", turning 9 into 3.
  EXPECT_EQ(WritesOf(u"Setup").size(), 1u);
  EXPECT_EQ(p_.Variables().Find(u"Setup", SetupVariableGuid)->data[SetupGopSettingOffset], 3);
}

INSTANTIATE_TEST_SUITE_P(Failures, GopNotifyArmedTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WriteRefused" : "NoSetup"; });

TEST_F(ChipsetConsoleTest, BootStateIsCreatedOnceAndThePlatformCalledAtCallback) {
  sim::components::PlatformTplCallback callback(p_);
  Boot([&] { bootselect::MarkBootStateAndNotify(); });
  const sim::StoredVariable *v = p_.Variables().Find(u"BootState", BootStateVariableGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, 0x3u);
  EXPECT_EQ(v->data.size(), 1u);
  p_.Reboot();
  // The variable outlives the reboot, but the record of writes has to be emptied, or the first
  // boot's creation would be counted against the second boot.
  p_.Variables().ClearWrites();
  Boot([&] { bootselect::MarkBootStateAndNotify(); });
  EXPECT_TRUE(WritesOf(u"BootState").empty());
  // One call per boot, so the platform is also called when the variable already exists.
  EXPECT_EQ(callback.CallTpls(), (std::vector<EFI_TPL>{TPL_CALLBACK, TPL_CALLBACK}));
}

// Four bytes stand where the hook itself makes one. A variable of another size must count as
// present and not be replaced.
TEST_F(ChipsetConsoleTest, ALargerBootStateIsLeftAsItIs) {
  SetVariable(u"BootState", BootStateVariableGuid, 0x3, {1, 2, 3, 4});
  Boot([&] { bootselect::MarkBootStateAndNotify(); });
  EXPECT_TRUE(WritesOf(u"BootState").empty());
}

TEST_F(ChipsetConsoleTest, StepOneTakesEveryHandle) {
  Boot([&] {
    // Counted right before the capture, because the driver entry may have added handles of its
    // own.
    const size_t handles = p_.Protocols().AllHandles().size();
    bootselect::CaptureAllHandles();
    EXPECT_EQ(bootselect::State().StepOneHandleCount, handles);
    ASSERT_NE(bootselect::State().StepOneHandles, nullptr);
  });
}

}  // namespace
}  // namespace chipset_test
