// The controller hooks on a modelled machine: USB host controllers and
// PCI-to-ISA bridges connected, RAID controllers taken back from their
// blocking driver, the pre-discovery and USB support calls, the boot-mode
// device filter and the option ROM policy the compatibility module calls.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bootselect/core/boot_flow.h"
#include "bootselect/core/driver_state.h"
#include "bootselect/options/boot_option_list.h"
#include "bootselect/platform/controller_hooks.h"
#include "hw/host/registry.h"
#include "sim/components/legacy_bios.h"
#include "sim/components/pre_discovery_hook.h"
#include "sim/components/raid_controller.h"
#include "sim/core/device_path_util.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/pci_io.h"
#include "zynboot/bootselect_protocols.h"
#include "zynboot/legacy_boot.h"
#include "zynboot/platform_data.h"
#include "zynboot/usb_host_data.h"

// Runs the controller steps on a simulated machine and judges them by the connects they cause and
// by what the component models record. A test adds PCI functions, installs them, may preload the
// "Setup" policy bytes, and passes its steps to Boot. Boot runs the driver entry, brings the
// controllers to a known state and switches the connect log on just for the steps. The ROM policy
// tests add a compatibility module model, which calls back into the policy that the driver
// installed on its handle.
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using sim::devices::PciFunctionSpec;

// Connects the boot makes while a step runs, as path text and recursion.
class ConnectLog : public sim::Observer {
 public:
  // Logs the path followed by R for a recursive connect or N for a plain one. A handle without a
  // device path is logged as a question mark, so the connect is not lost from the list.
  void ControllerConnected(const sim::ConnectEvent &e, const sim::EventContext &) override {
    if (!recording) return;
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        sim::Platform::Current().Protocols().Find(e.controller, EFI_DEVICE_PATH_PROTOCOL_GUID));
    connects.push_back((path != nullptr ? sim::dp::ToText(path) : std::string("?")) + (e.recursive ? " R" : " N"));
  }
  // Boot sets this around the steps alone; connects made by the driver entry and the preparation
  // stay out of the list.
  bool recording = false;
  std::vector<std::string> connects;
};

class ControllerHooksTest : public ::testing::Test {
 protected:
  ControllerHooksTest() {
    // Models a 24-bit timer that moves on by 64 with each read: 64, 128, 192 and so on, back to 0
    // after 0xFFFFC0. Code that waits by polling the port therefore comes to an end without real
    // time passing.
    timer_ = hw::host::Registry::Instance().ClaimIo(
        0x1808, 4, {[this](uint64_t, unsigned) -> uint64_t { return (ticks_ += 64) & 0xFFFFFF; }, nullptr}, "pm-timer");
    machine_.Observers().Add(&log_);
  }
  // The observer list and the registry hold references into this fixture. The registry is shared
  // by the whole process, so a claim left behind would call into a destroyed object and stand in
  // the way of the next test's claim on the same ports.
  ~ControllerHooksTest() override {
    machine_.Observers().Remove(&log_);
    hw::host::Registry::Instance().Release(timer_);
  }

  // Adds function 0 of the given device. It has to be called before Install to be part of the
  // machine.
  PciFunctionSpec &Pci(uint8_t device, uint8_t base, uint8_t sub, uint8_t progIf = 0) {
    PciFunctionSpec s;
    s.device = device;
    s.baseClass = base;
    s.subClass = sub;
    s.progIf = progIf;
    return machine_.Devices().AddPci(s);
  }
  // Writes the five policy bytes to offsets 0xD84 to 0xD88 of an otherwise zero variable. The
  // driver entry runs inside Boot, so a test calls this beforehand.
  void Setup(std::array<uint8_t, 5> policy) {
    std::vector<uint8_t> setup(SetupVariableSize, 0);
    std::copy(policy.begin(), policy.end(), setup.begin() + 0xD84);
    machine_.Platform().Variables().Preload(u"Setup", SetupVariableGuid, 0x7, setup);
  }

  // One boot: the driver entry, every controller connected as the console
  // and device steps leave them, then body with the connects recorded.
  void Boot(const std::function<void()> &body, bool connectAll = true) {
    sim::BootEnd end = machine_.RunBoot([&] {
      EFI_HANDLE image = p_.CreateDriverImage(u"bootselect");
      ASSERT_EQ(BootSelectEntryPoint(image, p_.SystemTable()), EFI_SUCCESS);
      // Without connectAll only the root bridge is connected, and not recursively. The PCI
      // functions then have handles but are left for the step under test to connect.
      if (connectAll)
        machine_.Devices().ConnectAll();
      else
        p_.BootServices()->ConnectController(machine_.Devices().RootBridge(), nullptr, nullptr, FALSE);
      log_.recording = true;
      body();
      log_.recording = false;
    });
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
    for (const auto &m : p_.Misuses()) ADD_FAILURE() << m;
  }

  sim::machine::Machine machine_;
  // Bound to machine_, so it has to be declared after it; members are initialised in the order of
  // their declaration.
  sim::Platform &p_ = machine_.Platform();
  ConnectLog log_;
  uint64_t ticks_ = 0;
  int timer_ = 0;
};

// The step goes by base class 0x0C and sub-class 0x03 and ignores the programming interface, so
// even 0xFE is connected. The SMBus function shares the base class alone and must not appear in
// the log.
TEST_F(ControllerHooksTest, UsbHostControllersOfEveryInterfaceAreConnectedRecursively) {
  Pci(0x10, 0x0C, 0x03, 0x00);  // UHCI
  Pci(0x11, 0x0C, 0x03, 0x10);  // OHCI
  Pci(0x12, 0x0C, 0x03, 0x20);  // EHCI
  Pci(0x13, 0x0C, 0x03, 0x30);  // xHCI
  Pci(0x15, 0x0C, 0x03, 0xFE);  // USB device
  Pci(0x16, 0x0C, 0x05, 0x00);  // SMBus: same base class, another sub-class
  machine_.Devices().Install();
  Boot([] { bootselect::ConnectUsbHostControllers(); }, false);
  EXPECT_EQ(log_.connects, (std::vector<std::string>{"PciRoot(0x0)/Pci(0x10,0x0) R", "PciRoot(0x0)/Pci(0x11,0x0) R",
                                                     "PciRoot(0x0)/Pci(0x12,0x0) R", "PciRoot(0x0)/Pci(0x13,0x0) R",
                                                     "PciRoot(0x0)/Pci(0x15,0x0) R"}));
}

// Sub-class 0x01 is wanted and 0x04 is not. The N in the expected text shows that the devices
// below the bridge are left unconnected by this step.
TEST_F(ControllerHooksTest, IsaBridgesAreConnectedWithoutTheirChildren) {
  Pci(0x1F, 0x06, 0x01);  // PCI-to-ISA bridge
  Pci(0x1C, 0x06, 0x04);  // PCI-to-PCI bridge
  machine_.Devices().Install();
  Boot([] { bootselect::ConnectIsaBridges(); }, false);
  EXPECT_EQ(log_.connects, (std::vector<std::string>{"PciRoot(0x0)/Pci(0x1F,0x0) N"}));
}

// An empty status and a status of 0 are separate cases with the same outcome: the controller stays
// with the blocking driver.
struct RaidCase {
  const char *name;
  std::optional<uint8_t> status;
  bool blockingDriver;
  bool raidStartsAfterStep;
};

class RaidReleaseTest : public ControllerHooksTest, public ::testing::WithParamInterface<RaidCase> {};

TEST_P(RaidReleaseTest, RaidDriverStartsOnceTheBlockingOpenIsGone) {
  const RaidCase &c = GetParam();
  Pci(0x17, 0x01, 0x04);
  Pci(0x18, 0x01, 0x06);  // an AHCI controller is not the step's
  machine_.Devices().Install();
  sim::components::RaidDrivers drivers(p_, {c.blockingDriver, c.status});
  Boot([&] {
    // State before the step: the controller is held by the blocking driver, or, where there is
    // none, the RAID driver has already started on it.
    EXPECT_EQ(drivers.Held().size(), c.blockingDriver ? 1u : 0u);
    EXPECT_EQ(drivers.Started().size(), c.blockingDriver ? 0u : 1u);
    bootselect::ReleaseRaidControllers();
  });
  // The exact list also shows that the AHCI controller was not handed to the RAID driver, and that
  // an already started driver is not started twice.
  EXPECT_EQ(drivers.Started(), c.raidStartsAfterStep ? std::vector<std::string>{"PciRoot(0x0)/Pci(0x17,0x0)"}
                                                     : std::vector<std::string>{});
  bool connected =
      std::find(log_.connects.begin(), log_.connects.end(), "PciRoot(0x0)/Pci(0x17,0x0) R") != log_.connects.end();
  // The recursive connect depends on the status alone. With status 1 it is made even if nothing
  // held the controller; without a status, value_or(0) leads to no connect.
  EXPECT_EQ(connected, c.status.value_or(0) != 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RaidReleaseTest,
                         ::testing::Values(RaidCase{"no_status", std::nullopt, true, false},
                                           RaidCase{"status_0", 0, true, false}, RaidCase{"status_1", 1, true, true},
                                           // nobody holds it: only the recursive connect
                                           RaidCase{"status_1_unheld", 1, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ControllerHooksTest, PreDiscoveryAndUsbSupportCallsAreMadeWhenTheProtocolsExist) {
  // Static, because the service below is a plain function pointer and its lambda cannot capture.
  // The reset on the next line keeps a repeated run of the test from starting with the old count.
  static unsigned usbCalls = 0;
  usbCalls = 0;
  ::UsbSupportProtocol usb{};
  // The unary plus turns the lambda into a function pointer. It returns an error, as the
  // pre-discovery model does, so the test also covers steps whose platform call fails.
  usb.Slot28Service = +[]() EFIAPI -> EFI_STATUS {
    ++usbCalls;
    return EFI_UNSUPPORTED;
  };
  machine_.Devices().Install();
  Boot([&] {
    bootselect::RunPreDiscoveryHook();
    bootselect::InvokeUsbSupportService();
  });
  EXPECT_EQ(usbCalls, 0u) << "no protocol, no call";

  sim::components::PreDiscoveryHook hook(p_, EFI_DEVICE_ERROR);
  // Handles do not outlive a reboot, so the protocol is installed anew by this callback at each
  // boot. The first boot above ran without it.
  p_.OnEveryBoot([&](sim::Platform &p) { p.AddHandle({{UsbSupportProtocolGuid, &usb}}); });
  machine_.Reboot();
  Boot([&] {
    bootselect::RunPreDiscoveryHook();
    bootselect::InvokeUsbSupportService();
  });
  EXPECT_EQ(hook.Calls(), 1u);
  EXPECT_EQ(usbCalls, 1u);
}

// The option ROM policy and the device filter, through a compatibility
// module that shadows a network, a display and a USB controller's ROM.
class RomPolicyTest : public ControllerHooksTest {
 protected:
  RomPolicyTest() {
    machine_.Devices().AddNic();
    machine_.Devices().AddDisplay();
    Pci(0x14, 0x0C, 0x03, 0x30);
    machine_.Devices().Install();
  }
  // lateNullCall moves the module's NULL ROM call away from the end of the shadowing to the later
  // collection of boot devices. Tests use it to look at the display before that call can give it
  // back.
  void WithLegacyBios(bool lateNullCall = false) {
    sim::components::LegacyBiosSpec spec;
    spec.legacyRoms = {"Pci(0x1F,0x6)", "Pci(0x2,0x0)", "Pci(0x14,0x0)"};
    spec.lateNullRomCall = lateNullCall;
    bios_ = std::make_unique<sim::components::LegacyBios>(p_, spec);
  }
  // Serves as a test for a running UEFI display driver: without one there is no graphics output
  // and the result is null.
  EFI_HANDLE DisplayOutput() {
    auto handles = p_.Protocols().HandlesWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
    return handles.empty() ? nullptr : handles.front();
  }
  std::unique_ptr<sim::components::LegacyBios> bios_;
};

// In these cases byte 1 governs the network ROM, byte 3 the display and byte 4 the USB controller.
// Value 0 refuses, 1 allows UEFI only, 2 legacy only and 3 both, so a legacy ROM runs for 2 and 3.
// The second case has 0, 2 and 1 there, which leaves just the display.
TEST_F(RomPolicyTest, PolicyBytesDecideWhichRomsRun) {
  const struct {
    std::array<uint8_t, 5> setup;
    std::set<std::string> run;
  } cases[] = {
      {{0, 3, 3, 3, 3}, {"Pci(0x1F,0x6)", "Pci(0x2,0x0)", "Pci(0x14,0x0)"}},
      {{0, 0, 3, 2, 1}, {"Pci(0x2,0x0)"}},  // network refused, display legacy only, others UEFI only
      {{0, 2, 3, 1, 2}, {"Pci(0x1F,0x6)", "Pci(0x14,0x0)"}},
  };
  WithLegacyBios();
  for (const auto &c : cases) {
    // Comes before Setup, so the next driver entry sees the new bytes and no policy is carried
    // over from the case before.
    machine_.Reboot();
    Setup(c.setup);
    Boot([] { bootselect::ShadowLegacyOptionRoms(); });
    std::set<std::string> run;
    // Keeps the last path node: "PciRoot(0x0)/Pci(0x2,0x0)" becomes "Pci(0x2,0x0)". Without a
    // slash, rfind gives npos, and adding 1 wraps to 0, so the whole text is kept.
    for (const std::string &path : bios_->RomsRun()) run.insert(path.substr(path.rfind('/') + 1));
    EXPECT_EQ(run, c.run) << int(c.setup[1]) << int(c.setup[3]) << int(c.setup[4]);
    // Run and refused add up to the three ROMs, so none was skipped without an answer and none was
    // asked about twice.
    EXPECT_EQ(bios_->RomsRun().size() + bios_->RomsRefused().size(), 3u);
  }
}

TEST_F(RomPolicyTest, UefiRomQueriesFollowTheSameBytes) {
  WithLegacyBios();
  // Network 0 and display 2 both rule out a UEFI ROM, the first because nothing may run and the
  // second because only legacy may. The value 1 allows it for classes 0x01 and 0x0C.
  Setup({0, 0, 1, 2, 1});
  Boot([&] {
    auto *byClass =
        static_cast<RomPolicyByClassProtocol *>(p_.Protocols().Find(bios_->Handle(), RomPolicyByClassProtocolGuid));
    auto *byHandle =
        static_cast<RomPolicyByHandleProtocol *>(p_.Protocols().Find(bios_->Handle(), RomPolicyByHandleProtocolGuid));
    ASSERT_NE(byClass, nullptr);
    ASSERT_NE(byHandle, nullptr);
    // Both protocols share one legacy ROM function, so a module gets the same treatment through
    // either of them.
    EXPECT_EQ(byClass->ProcessLegacyRom, byHandle->ProcessLegacyRom);
    const struct {
      uint8_t baseClass;
      EFI_STATUS uefi;
    } cases[] = {{0x01, EFI_SUCCESS}, {0x02, EFI_UNSUPPORTED}, {0x03, EFI_UNSUPPORTED}, {0x0C, EFI_SUCCESS}};
    for (const auto &c : cases)
      EXPECT_EQ(byClass->CheckUefiRomByClass(byClass, c.baseClass), c.uefi) << int(c.baseClass);
    EFI_HANDLE display = nullptr;
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
      auto *pci = static_cast<EFI_PCI_IO_PROTOCOL *>(p_.Protocols().Find(h, EFI_PCI_IO_PROTOCOL_GUID));
      uint8_t base = 0;
      // Offset 0x0B of PCI configuration space holds the base class; 0x03 there marks a display
      // controller.
      pci->Pci.Read(pci, EfiPciIoWidthUint8, 0x0B, 1, &base);
      if (base == 0x03) display = h;
    }
    // The policy is reached from the handle by way of its PCI class, so the answer must agree with
    // the one for class 0x03 above.
    EXPECT_EQ(byHandle->CheckUefiRomByHandle(byHandle, display), EFI_UNSUPPORTED);
    // A handle without PCI I/O: the lookup's error, not a policy answer.
    EXPECT_EQ(byHandle->CheckUefiRomByHandle(byHandle, bios_->Handle()), EFI_UNSUPPORTED);
    EXPECT_EQ(byHandle->CheckUefiRomByHandle(byHandle, nullptr), EFI_INVALID_PARAMETER);
  });
}

TEST_F(RomPolicyTest, LegacyVideoRomTakesTheDisplayUntilShadowingEnds) {
  WithLegacyBios();
  // Display byte 2 allows just the legacy ROM, which is what makes the hook take the controller
  // away from the UEFI driver.
  Setup({0, 3, 3, 2, 3});
  Boot([&] {
    ASSERT_NE(DisplayOutput(), nullptr);
    bootselect::ShadowLegacyOptionRoms();
    EXPECT_TRUE(bootselect::State().DisplayReleased);
    // The NULL call at the end of the shadowing gave the UEFI driver back.
    EXPECT_NE(DisplayOutput(), nullptr);
    EXPECT_EQ(bios_->NullRomCalls(), 1u);
  });
  // Exactly one recursive connect of the display belongs to the NULL call; a second one would mean
  // that the controller was given back twice.
  EXPECT_EQ(std::count_if(log_.connects.begin(), log_.connects.end(),
                          [](const std::string &c) { return c == "PciRoot(0x0)/Pci(0x2,0x0) R"; }),
            1);
}

TEST_F(RomPolicyTest, AfterThePolicyIsDoneTheNullCallConnectsNothing) {
  // With the late call the shadowing ends without the display being given back, so the state in
  // between can be checked.
  WithLegacyBios(true);
  Setup({0, 3, 3, 2, 3});
  Boot([&] {
    bootselect::ShadowLegacyOptionRoms();
    EXPECT_EQ(DisplayOutput(), nullptr) << "the legacy video ROM owns the display";
    // Has to come before the collection, which makes the NULL call. Once the policy is marked
    // done, that call still arrives but no longer reconnects the display.
    bootselect::SignalOptionRomPolicyDone();
    bootselect::CollectBootDevices();  // the module's late NULL call
    EXPECT_EQ(bios_->NullRomCalls(), 1u);
    EXPECT_EQ(DisplayOutput(), nullptr);
    // Empties the device list that the collection filled. The loop ends because removing the head
    // entry moves Head on to the next one.
    while (bootselect::Devices().Head != nullptr)
      bootselect::BootDeviceRemove(&bootselect::Devices(), bootselect::Devices().Head);
  });
}

TEST_F(RomPolicyTest, AnExemptDisplayDriverKeepsItsController) {
  // No NULL call follows the shadowing here, so an output that is still present was kept and not
  // merely given back.
  WithLegacyBios(true);
  Setup({0, 3, 3, 2, 3});
  Boot([&] {
    EFI_HANDLE output = DisplayOutput();
    ASSERT_NE(output, nullptr);
    // The display driver is the agent that opened the PCI I/O for the child.
    EFI_HANDLE controller = nullptr;
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
      UINTN count = 0;
      // For an open by child controller, the entry names the child as the controller and the
      // driver as the agent. Matching the child against the graphics output therefore leads to the
      // display driver's handle.
      p_.BootServices()->OpenProtocolInformation(h, &EFI_PCI_IO_PROTOCOL_GUID, &entries, &count);
      for (UINTN i = 0; i < count; ++i)
        if (entries[i].ControllerHandle == output && (entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) {
          EFI_HANDLE driver = entries[i].AgentHandle;
          // The handle is non-null, so the protocol is added to the driver's existing handle. It
          // carries no interface, and its presence alone is the mark.
          p_.BootServices()->InstallProtocolInterface(&driver, &GopHookExemptProtocolGuid, EFI_NATIVE_INTERFACE,
                                                      nullptr);
          controller = h;
        }
      // The entry list is allocated for the caller and has to be freed for each handle that was
      // asked about.
      p_.BootServices()->FreePool(entries);
    }
    ASSERT_NE(controller, nullptr);
    bootselect::ShadowLegacyOptionRoms();
    EXPECT_EQ(DisplayOutput(), output);
    // The flag is set although the exempt driver kept its controller, so it must not be read as
    // proof that a driver was disconnected.
    EXPECT_TRUE(bootselect::State().DisplayReleased);
  });
}

// The legacy device carries a BBS entry and the UEFI one just a handle. A TRUE result means that
// the device is to be dropped: byte 1 drops the UEFI device, byte 2 the legacy one, and 0 and 3
// drop neither. Without a compatibility module the byte has no effect.
TEST_F(RomPolicyTest, BootModeFilterKeepsOneKindOfDevice) {
  BBS_TABLE entry{};
  bootselect::BootDevice legacy{};
  legacy.BbsEntry = &entry;
  bootselect::BootDevice uefi{};
  // Just a non-null value; no real handle stands behind it.
  uefi.DeviceHandle = reinterpret_cast<EFI_HANDLE>(uintptr_t{0x10});
  const struct {
    bool bios;
    uint8_t byte0;
    bool removesLegacy, removesUefi;
  } cases[] = {
      {false, 1, false, false}, {false, 2, false, false}, {true, 1, false, true},
      {true, 2, true, false},   {true, 0, false, false},  {true, 3, false, false},
  };
  WithLegacyBios();
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "bios " << c.bios << " byte " << int(c.byte0));
    Setup({c.byte0, 3, 3, 3, 3});
    Boot([&] {
      // Has to be cleared inside the boot, after the driver entry has already noticed the
      // installed module.
      if (!c.bios) bootselect::State().LegacyBiosPresent = FALSE;
      EXPECT_EQ(bootselect::BootModeDeviceFilter(&legacy) != FALSE, c.removesLegacy);
      EXPECT_EQ(bootselect::BootModeDeviceFilter(&uefi) != FALSE, c.removesUefi);
    });
    machine_.Reboot();
  }
}

// A compatibility module installed after start-up gets the policy too, and
// with it the "Setup" choices that start-up had set aside.
TEST_F(RomPolicyTest, LateLegacyBiosGetsThePolicyAndTheSetupChoices) {
  Setup({1, 3, 3, 2, 3});
  sim::components::LegacyBiosSpec spec;
  Boot([&] {
    EXPECT_FALSE(bootselect::State().LegacyBiosPresent);
    // Without the module the mode byte is held at 0 and the display byte at 1, UEFI only, although
    // "Setup" asks for 1 and 2. These two values come into force further down, once the module is
    // installed.
    EXPECT_EQ(bootselect::State().CsmPolicyBytes[0], 0);
    EXPECT_EQ(bootselect::State().CsmPolicyBytes[3], 1);
    EFI_HANDLE handle = nullptr;
    static EFI_LEGACY_BIOS_PROTOCOL late{};
    // The null handle makes the firmware create a new one. The checks follow at once, so the
    // policy has to be installed from within the notification that this call triggers, and on that
    // same handle.
    p_.BootServices()->InstallProtocolInterface(&handle, &EFI_LEGACY_BIOS_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &late);
    EXPECT_TRUE(bootselect::State().LegacyBiosPresent);
    EXPECT_EQ(bootselect::State().CsmPolicyBytes[0], 1);
    EXPECT_EQ(bootselect::State().CsmPolicyBytes[3], 2);
    EXPECT_NE(p_.Protocols().Find(handle, RomPolicyByClassProtocolGuid), nullptr);
    EXPECT_NE(p_.Protocols().Find(handle, RomPolicyByHandleProtocolGuid), nullptr);
  });
}

}  // namespace
