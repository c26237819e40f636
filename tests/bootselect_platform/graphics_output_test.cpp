// Graphics output selection on a board with onboard graphics (one output)
// and an add-in card with two: the onboard display of step 10, the stored
// output checked at step 19, and the display drivers hooked at step 20.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "chipset_console_fixture.h"
#include "uefi/protocol/component_name.h"
#include "zynboot/bootselect_protocols.h"

namespace chipset_test {
namespace {

// Builds boards with display hardware, stores a chosen output in a variable and runs bootselect's
// display steps inside a simulated boot, then compares the graphics outputs that exist afterwards.
// The order of the steps carries the tests: checking the stored value also brings up the card's
// output, so leaving that check out means the card is first started through the hooked Start. The
// later connects then play the rest of the boot and show whether the hook holds. Two parameterized
// tests cover which stored values survive and when the onboard screen is cleared.
class GraphicsOutputTest : public ChipsetConsoleTest {
 protected:
  // The binding of the multi-output display driver.
  std::pair<EFI_HANDLE, EFI_DRIVER_BINDING_PROTOCOL *> DisplayDriver() {
    // Drivers are told apart by the name they report. A binding handle without Component Name 2,
    // or one that refuses "en-US", is passed over, and a null pair means no driver matched.
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
      auto *names =
          static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(p_.Protocols().Find(h, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
      CHAR16 *name = nullptr;
      if (names && names->GetDriverName(names, "en-US", &name) == EFI_SUCCESS &&
          std::u16string(name) == u"Multi-Head Graphics Driver")
        return {h,
                static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(p_.Protocols().Find(h, EFI_DRIVER_BINDING_PROTOCOL_GUID))};
    }
    return {nullptr, nullptr};
  }
  // With validate false the stored value is not checked, so the card has no output yet when the
  // hook goes in.
  void EarlySteps(bool validate = true) {
    bootselect::ConnectRootBridges();
    bootselect::ConnectOnboardDisplay();
    if (validate) bootselect::ValidateGopOutput();
    bootselect::HookDisplayDrivers();
  }
  // What the console connection does later: the card's first output asked
  // for by name (as a "ConOut" naming it would), then every controller.
  void LaterConnects(bool firstOutputByName = true) {
    EFI_BOOT_SERVICES *bs = p_.BootServices();
    EFI_HANDLE card = HandleAt(AddInPath());
    ASSERT_NE(card, nullptr);
    // The remaining path holds just the _ADR node, because it is relative to the card's own
    // handle. This request comes first so that it competes with the stored output.
    if (firstOutputByName) bs->ConnectController(card, nullptr, p_.KeepPath(AdrRemaining(kFirstOutput)), FALSE);
    for (EFI_HANDLE h : p_.Protocols().AllHandles()) bs->ConnectController(h, nullptr, nullptr, TRUE);
  }
  // Matches on the card's path text at position 0, which leaves the onboard display's output out
  // of the list.
  std::vector<std::string> OutputsOnCard() {
    std::vector<std::string> out;
    for (const auto &t : GraphicsOutputs())
      if (t.rfind(Text(AddInPath()), 0) == 0) out.push_back(t);
    return out;
  }
};

TEST_F(GraphicsOutputTest, StoredOutputOfTheCardGetsTheOnlyGraphicsOutputOnIt) {
  AddBothDisplays();
  StoreGopOutput(OutputOf(AddInPath(), kSecondOutput));
  Boot([&] {
    EarlySteps();
    LaterConnects();
  });
  // The onboard display connected at step 10 keeps its own.
  EXPECT_EQ(GraphicsOutputs(), (std::vector<std::string>{Text(OutputOf(AddInPath(), kSecondOutput)),
                                                         Text(OutputOf(OnboardPath(), kFirstOutput))}));
  // The stored value names an output the card has, so the check must leave the variable in place.
  EXPECT_NE(p_.Variables().Find(u"ZynGopOutputDp", GopOutputVariableGuid), nullptr);
}

TEST_F(GraphicsOutputTest, WithoutAStoredOutputNothingIsHookedAndEveryOutputGetsOne) {
  AddBothDisplays();
  Boot([&] {
    EarlySteps();
    EXPECT_NE(DisplayDriver().second->Start, &bootselect::GopOutputStart);
    LaterConnects(false);
  });
  // One onboard output plus the two on the card: with no hook, a connect without a remaining path
  // brings up both of the card's.
  EXPECT_EQ(GraphicsOutputs().size(), 3u);
}

TEST_F(GraphicsOutputTest, StoredOutputAlreadyPresentAnswersAlreadyStartedWithoutTheDriver) {
  AddBothDisplays();
  StoreGopOutput(OutputOf(AddInPath(), kSecondOutput));
  Boot([&] {
    EarlySteps();
    auto [driver, binding] = DisplayDriver();
    ASSERT_NE(binding, nullptr);
    ASSERT_EQ(binding->Start, &bootselect::GopOutputStart);
    // The driver's Start has already run in the early steps, so the count is taken here and
    // compared after the direct call.
    const size_t starts = Calls("component:Display.Start").size();
    EXPECT_EQ(binding->Start(binding, HandleAt(AddInPath()), p_.KeepPath(AdrRemaining(kFirstOutput))),
              EFI_ALREADY_STARTED);
    EXPECT_EQ(Calls("component:Display.Start").size(), starts) << "the driver's own Start was called";
  });
}

// The card is connected only after the hook (step 19 left out, as on a boot
// where the card was not reachable yet).
TEST_F(GraphicsOutputTest, HookedStartAsksForTheStoredOutputFirst) {
  AddBothDisplays();
  StoreGopOutput(OutputOf(AddInPath(), kSecondOutput));
  Boot([&] {
    EarlySteps(false);
    LaterConnects();
  });
  // The caller asked for the first output by name, yet the stored second one is what comes up, and
  // the recursive connects add no other.
  EXPECT_EQ(OutputsOnCard(), std::vector<std::string>{Text(OutputOf(AddInPath(), kSecondOutput))});
}

TEST_F(GraphicsOutputTest, HookedStartFallsBackToTheCallersRequest) {
  AddBothDisplays();
  // An output the card does not have: the driver refuses it, so the
  // caller's own request is served.
  StoreGopOutput(OutputOf(AddInPath(), 0x80010300));
  Boot([&] {
    EarlySteps(false);
    LaterConnects(false);
  });
  // The caller's request here has no remaining path, so serving it yields both of the card's
  // outputs.
  EXPECT_EQ(OutputsOnCard().size(), 2u);
}

TEST_F(GraphicsOutputTest, ExemptDriverKeepsItsOwnStart) {
  AddBothDisplays();
  StoreGopOutput(OutputOf(AddInPath(), kSecondOutput));
  static uint8_t marker;
  Boot([&] {
    bootselect::ConnectRootBridges();
    bootselect::ConnectOnboardDisplay();
    auto [driver, binding] = DisplayDriver();
    ASSERT_NE(binding, nullptr);
    // Saved before the hook step, since a hook would replace this very field.
    auto own = binding->Start;
    // InstallProtocolInterface takes the handle by address. A handle that is not null gets the
    // protocol added to it, whereas null would create a new handle and leave the driver unmarked.
    EFI_HANDLE h = driver;
    ASSERT_EQ(
        p_.BootServices()->InstallProtocolInterface(&h, &GopHookExemptProtocolGuid, EFI_NATIVE_INTERFACE, &marker),
        EFI_SUCCESS);
    bootselect::ValidateGopOutput();
    bootselect::HookDisplayDrivers();
    EXPECT_EQ(binding->Start, own);
  });
}

struct StoredValueCase {
  const char *name;
  dp::Bytes value;
  bool kept;
};

class StoredValueTest : public ChipsetConsoleTest, public ::testing::WithParamInterface<StoredValueCase> {};

// Connects no onboard display and installs no hook, so whether the variable is still there depends
// on the check alone.
TEST_P(StoredValueTest, StepNineteenKeepsOnlyAValueThatNamesADisplay) {
  AddDisplay(false, {kFirstOutput, kSecondOutput});
  StoreGopOutput(GetParam().value);
  Boot([&] {
    bootselect::ConnectRootBridges();
    bootselect::ValidateGopOutput();
  });
  EXPECT_EQ(p_.Variables().Find(u"ZynGopOutputDp", GopOutputVariableGuid) != nullptr, GetParam().kept);
}

dp::Bytes Overrun() {
  dp::Bytes v = OutputOf(AddInPath(), kSecondOutput);
  // The value ends in an 8-byte _ADR node and a 4-byte end node. Going back 12 bytes reaches the
  // _ADR node, and 2 more reach the low byte of its length, which now says 64 where 12 bytes
  // remain.
  v[v.size() - 4 - 8 + 2] = 0x40;  // the _ADR node claims more bytes than the value holds
  return v;
}

// The rejected values fail at different points: an output the card refuses, a controller that is
// not on the board, a path that stops at the card without naming an output, and a node whose
// length is wrong.
INSTANTIATE_TEST_SUITE_P(
    Values, StoredValueTest,
    ::testing::Values(StoredValueCase{"OutputOfTheCard", OutputOf(AddInPath(), kSecondOutput), true},
                      StoredValueCase{"OutputTheCardLacks", OutputOf(AddInPath(), 0x80010300), false},
                      StoredValueCase{"ControllerNotThere",
                                      OutputOf(dp::Path({dp::PciRoot(0), dp::Pci(0x1C, 0)}), kFirstOutput), false},
                      StoredValueCase{"TheCardItself", AddInPath(), false},
                      StoredValueCase{"NodeRunsPastTheValue", Overrun(), false}),
    [](const auto &info) { return std::string(info.param.name); });

struct ClearCase {
  const char *name;
  std::optional<uint8_t> clearByte;  // SaSetup byte 0x39; nullopt: no SaSetup
  bool cleared;
};

class OnboardDisplayTest : public ChipsetConsoleTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(OnboardDisplayTest, OnlyTheEmbeddedDisplayAtTwoZeroIsConnectedAndClearedWhenAsked) {
  PciFunctionSpec &onboard = AddDisplay(true, {kFirstOutput});
  // A size set for this display alone, so the expected fill text proves the clear covered its
  // actual resolution.
  onboard.width = 800;
  onboard.height = 600;
  AddDisplay(false, {kFirstOutput});
  // Embedded but elsewhere: not the onboard display.
  AddDisplay(true, {kFirstOutput}).device = 0x03;
  if (GetParam().clearByte) {
    // Full size and zero apart from the one byte, so nothing else in the variable can ask for the
    // clear.
    std::vector<uint8_t> sa(SaSetupVariableSize, 0);
    sa[SaSetupClearScreenOffset] = *GetParam().clearByte;
    SetVariable(u"SaSetup", SaSetupVariableGuid, 0x7, sa);
  }
  Boot([&] {
    bootselect::ConnectRootBridges();
    // Moved past the root bridge step, so the trace start lies right before the step under test.
    traceStart_ = p_.Trace().size();
    bootselect::ConnectOnboardDisplay();
  });
  // Three displays are on the board, but a single output may exist after this step.
  EXPECT_EQ(GraphicsOutputs(), std::vector<std::string>{Text(OutputOf(OnboardPath(), kFirstOutput))});
  std::vector<std::string> fills = Calls("component:Display.Fill");
  if (GetParam().cleared)
    EXPECT_EQ(fills, std::vector<std::string>{Text(OnboardPath()) +
                                              "/AcpiAdr(0x80010100): 0x00000000 at 0,0 800x600, whole screen"});
  else
    EXPECT_TRUE(fills.empty());
}

// A missing SaSetup must behave like a zero byte: the display is connected and left uncleared.
INSTANTIATE_TEST_SUITE_P(SaSetup, OnboardDisplayTest,
                         ::testing::Values(ClearCase{"ByteSet", 1, true}, ClearCase{"ByteClear", 0, false},
                                           ClearCase{"Absent", std::nullopt, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chipset_test
