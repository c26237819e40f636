// The fast-boot consoles: the legacy video ROM instead of a display driver,
// the USB device list of UsbMode 2 and its restoration, the PS/2 devices
// under the ISA bridge (which is recorded for the connect-all step) and the
// serial ports.
#include <fmt/format.h>

#include <map>

#include "bootselect_fastboot/sequence_fixture.h"
#include "sim/components/usb_policy_protocol.h"
#include "sim/components/usb_support_protocol.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/simple_text.h"
#include "zynboot/usb_host_data.h"

namespace fastboot_test {
namespace {

// Runs the console step of the fast boot, and the steps that undo or build on it, on a simulated
// machine holding just the devices a test adds. A test sets policy_ and the atBootStart_ hook
// before InBoot, because handles and protocols belong to a boot and are looked up again in each
// one. Results leave the boot through locals captured by the lambda or through watch_, and are
// mostly checked afterwards. Tests that loop over settings reboot after each pass, so one pass
// does not see the handles of another.
constexpr const char *Onboard = "PciRoot(0x0)/Pci(0x2,0x0)";

// A legacy BIOS that answers CheckPciRom per display controller with the
// flags a test chose and records what it was asked to install.
struct VideoRomBios {
  // The protocol's services are plain function pointers without a context argument, so the static
  // callbacks reach the test's data through this pointer. Only one instance may therefore exist at
  // a time; the tables create one per row and destroy it before the next.
  static inline VideoRomBios *active = nullptr;
  VideoRomBios() {
    active = this;
    protocol.CheckPciRom = Check;
    protocol.InstallPciRom = Install;
  }
  ~VideoRomBios() { active = nullptr; }
  // Records the handle before looking it up, so checked also lists controllers without a ROM
  // answer. A handle missing from the map gets EFI_UNSUPPORTED and leaves the flags output
  // unwritten; the image and size outputs are not filled in either case.
  static EFI_STATUS EFIAPI Check(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE handle, void **, UINTN *, UINTN *flags) {
    active->checked.push_back(handle);
    auto it = active->flags.find(handle);
    if (it == active->flags.end()) return EFI_UNSUPPORTED;
    *flags = it->second;
    return EFI_SUCCESS;
  }
  // A refused install returns before the handle is recorded, so installed lists successes only, in
  // call order.
  static EFI_STATUS EFIAPI Install(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE handle, void **, UINTN *, UINT8 *, UINT8 *,
                                   void **, UINT32 *) {
    if (active->installFails) return EFI_OUT_OF_RESOURCES;
    active->installed.push_back(handle);
    return EFI_SUCCESS;
  }
  // Zero-initialised, so services other than the two set in the constructor are null and must not
  // be called by the code under test.
  EFI_LEGACY_BIOS_PROTOCOL protocol{};
  std::map<EFI_HANDLE, UINTN> flags;
  bool installFails = false;
  std::vector<EFI_HANDLE> checked, installed;
};

class ConsolesTest : public SequenceTest {};

TEST_F(ConsolesTest, LegacyVideoRomOfTheFirstDisplayControllerThatHasOne) {
  devices_.AddDisplay(true);
  devices_.AddDisplay(false, 0x03);  // an add-in card
  devices_.AddSata();
  devices_.Install();
  struct Case {
    const char *name;
    // A zero keeps the controller out of the map, so Check answers EFI_UNSUPPORTED. In the third
    // row the onboard ROM has only LEGACY_ROM_PRESENT, which is not enough, and the add-in card
    // has no answer, so nothing is installed.
    UINTN onboardFlags, addInFlags;  // 0: no ROM answer
    bool skipEmbedded, installFails;
    int installed;  // -1 none, 0 onboard, 1 add-in
  } cases[] = {
      {"onboard first", LEGACY_ROM_PRESENT | LEGACY_ROM_INSTALLED, LEGACY_ROM_INSTALLED, false, false, 0},
      {"embedded skipped", LEGACY_ROM_INSTALLED, LEGACY_ROM_INSTALLED, true, false, 1},
      {"no legacy ROM flag", LEGACY_ROM_PRESENT, 0, false, false, -1},
      {"install fails", LEGACY_ROM_INSTALLED, LEGACY_ROM_INSTALLED, false, true, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VideoRomBios bios;
    bios.installFails = c.installFails;
    // Starts as TRUE so that the FALSE expected by the last two rows has to come from the call.
    BOOLEAN result = TRUE;
    EFI_HANDLE onboard = nullptr, addIn = nullptr, sata = nullptr;
    InBoot([&] {
      onboard = HandleAt(Onboard);
      for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
        std::string text =
            dp::ToText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID)));
        if (text.find("Pci(0x17,0x0)") != std::string::npos) sata = h;
        // The add-in card is recognised by a Pci(0x0,0x0) node in its path, while the onboard
        // controller sits at Pci(0x2,0x0).
        if (h != onboard && text.find("Pci(0x0,0x0)") != std::string::npos) addIn = h;
      }
      if (c.onboardFlags != 0) bios.flags[onboard] = c.onboardFlags;
      if (c.addInFlags != 0) bios.flags[addIn] = c.addInFlags;
      // The order matters. SATA comes first to show that it is passed over without a ROM check,
      // and onboard precedes the add-in card, so it wins when both have a legacy ROM.
      std::vector<EFI_HANDLE> handles = {sata, onboard, addIn};
      result = bootselect::StartLegacyVideoRom(handles.data(), handles.size(), &bios.protocol, c.skipEmbedded);
    });
    ASSERT_NE(addIn, nullptr);
    EXPECT_EQ(result, c.installed >= 0 ? TRUE : FALSE);
    std::vector<EFI_HANDLE> expected;
    if (c.installed >= 0) expected.push_back(c.installed == 0 ? onboard : addIn);
    // Comparing the whole list also shows that the search stops at the first success: in the first
    // row both ROMs qualify, yet only the onboard one is installed.
    EXPECT_EQ(bios.installed, expected);
    EXPECT_EQ(std::count(bios.checked.begin(), bios.checked.end(), sata), 0) << "only display controllers";
    machine_.Reboot();
  }
}

// A legacy last boot keeps the display driver off the card when its legacy
// ROM ran; a UEFI last boot, or a ROM that did not run, connects it.
TEST_F(ConsolesTest, VideoIsTheLegacyRomOrTheDisplayDriver) {
  devices_.AddDisplay(true);
  devices_.Install();
  struct Case {
    const char *name;
    // Either value being 1 is enough to choose the display driver, even though the last two rows
    // have a ROM that would run.
    uint8_t lastBootWasUefi, normalConsoles;
    bool romRuns;
    bool displayConnected;
  } cases[] = {
      {"legacy boot, ROM runs", 0, 0, true, false},
      {"legacy boot, no ROM", 0, 0, false, true},
      {"UEFI boot", 1, 0, true, true},
      {"normal consoles", 0, 1, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VideoRomBios bios;
    policy_.LastBootWasUefi = c.lastBootWasUefi;
    policy_.NormalConsoles = c.normalConsoles;
    // Set again for each row because the hook refers to bios, which lives for one row only.
    atBootStart_ = [&] { p_.AddHandle({{EFI_LEGACY_BIOS_PROTOCOL_GUID, &bios.protocol}}); };
    InBoot([&] {
      // The ROM answer is keyed by handle, and the handle is known only once the machine has
      // booted.
      if (c.romRuns) bios.flags[HandleAt(Onboard)] = LEGACY_ROM_INSTALLED;
      watch_.connects.clear();
      EXPECT_EQ(bootselect::FastBootConnectConsoles(), EFI_SUCCESS);
    });
    EXPECT_EQ(watch_.ConnectionOf(Onboard) != 0, c.displayConnected);
    machine_.Reboot();
  }
}

TEST_F(ConsolesTest, UsbModeTwoSwapsTheDeviceListAndTheCleanUpGivesItBack) {
  devices_.AddXhci().AddMassStorage(3, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
  devices_.Install();
  using Entry = std::array<uint8_t, UsbDeviceListEntrySize>;
  const Entry first{1, 2, 3}, second{4, 5, 6}, policyEntry{9, 9, 9};
  sim::components::UsbStackSettings settings;
  settings.deviceEntries = {first, second};
  sim::components::UsbSupportProtocol usb(p_, settings);
  sim::components::UsbPolicyProtocol usbPolicy(p_, 1);
  usbPolicy.Record()[FastBootUsbPolicyByte] = 0x5A;
  atBootStart_ = [&] { usb.Install(); };
  // The policy carries the list as a plain integer address, so this buffer has to stay alive until
  // the boot is over.
  Entry policyList = policyEntry;
  policy_.UsbMode = 2;
  policy_.UsbDeviceEntry = reinterpret_cast<UINT64>(policyList.data());
  policy_.UsbDeviceData[0] = 1;
  // Neither the saved 0x5A nor the expected 0, so a read that did not happen cannot pass.
  uint8_t byteDuring = 0xFF;
  std::vector<Entry> listDuring;
  bool usbDiskDuring = false, xhciNotDisconnected = true;
  InBoot([&] {
    bootselect::FastBootConnectConsoles();
    // The byte, the list and the disk must be sampled between the two calls, because
    // RestoreUsbState puts the old settings back.
    byteDuring = usbPolicy.Record()[FastBootUsbPolicyByte];
    listDuring = usb.DeviceEntries();
    // The USB node may be printed by name or in the generic form, where type 3, sub-type 5 is a
    // USB messaging node. Either text is accepted.
    usbDiskDuring = HandleAt("Pci(0x14,0x0)/USB(") != nullptr || HandleAt("Pci(0x14,0x0)/Path(3,5,") != nullptr;
    bootselect::RestoreUsbState();
    // The platform's own record of the call: its USB driver cannot stop
    // while a child of its is still in use.
    const std::string xhci = fmt::format("{}", fmt::ptr(HandleAt("PciRoot(0x0)/Pci(0x14,0x0)")));
    for (auto &t : p_.Trace()) {
      // The trace holds the controller as printed text, so the handle is formatted as a pointer
      // and compared as a string.
      if (t.service == "DisconnectController" && t.detail == xhci) xhciNotDisconnected = false;
    }
  });
  EXPECT_EQ(byteDuring, 0);
  // One entry, not three: the policy's list replaces the stack's list and is not appended to it.
  EXPECT_EQ(listDuring, std::vector<Entry>{policyEntry});
  EXPECT_TRUE(usbDiskDuring) << "the host controllers are connected";
  EXPECT_EQ(usbPolicy.Record()[FastBootUsbPolicyByte], 0x5A);
  // The saved list holds one zero entry more than the stack reported.
  EXPECT_EQ(usb.DeviceEntries(), (std::vector<Entry>{first, second, Entry{}}));
  EXPECT_FALSE(xhciNotDisconnected) << "the host controllers are disconnected";
  using Kind = sim::components::UsbSupportProtocol::DeviceListCall::Kind;
  std::vector<Kind> kinds;
  for (auto &call : usb.DeviceListCalls()) kinds.push_back(call.kind);
  // Count and Fill save the stack's list, the first Set installs the policy's entry and the second
  // gives the saved list back.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Count, Kind::Fill, Kind::Set, Kind::Set}));
  EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
}

TEST_F(ConsolesTest, OnlyUsbModeOneAndTwoConnectTheControllersAndModeOneLeavesTheListAlone) {
  devices_.AddXhci().AddMassStorage(3, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
  devices_.Install();
  sim::components::UsbStackSettings settings;
  settings.deviceEntries = {{1}};
  sim::components::UsbSupportProtocol usb(p_, settings);
  sim::components::UsbPolicyProtocol usbPolicy(p_, 1);
  atBootStart_ = [&] { usb.Install(); };
  for (uint8_t mode : {0, 1, 3}) {
    SCOPED_TRACE(mode);
    policy_.UsbMode = mode;
    InBoot([&] {
      watch_.connects.clear();
      bootselect::FastBootConnectConsoles();
      // Called although nothing was swapped. It must then leave the device list alone, which the
      // empty call list below confirms.
      bootselect::RestoreUsbState();
    });
    EXPECT_EQ(watch_.ConnectionOf("PciRoot(0x0)/Pci(0x14,0x0)"), mode == 1 ? 2 : 0);
    EXPECT_TRUE(usb.DeviceListCalls().empty());
    machine_.Reboot();
  }
}

TEST_F(ConsolesTest, Ps2ConnectsTheIsaBridgeChildrenAndRecordsTheBridge) {
  devices_.AddPs2Keyboard();
  devices_.Install();
  for (uint8_t ps2 : {0, 1}) {
    SCOPED_TRACE(ps2);
    policy_.ConnectPs2 = ps2;
    bool keyboard = false, recordedIsBridge = false, pathIsACopy = false;
    InBoot([&] {
      bootselect::FastBootConnectConsoles();
      EFI_HANDLE bridge = HandleAt("PciRoot(0x0)/Pci(0x1F,0x0)");
      EFI_HANDLE key = HandleAt("Pci(0x1F,0x0)/Acpi(0x030341D0");
      // A handle alone would show only that the bridge listed its children; the text input
      // protocol shows that a keyboard driver started on it.
      keyboard = key != nullptr && p_.Protocols().Find(key, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID) != nullptr;
      const auto &recorded = State().RecordedIsaBridge;
      auto *bridgePath =
          static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(bridge, EFI_DEVICE_PATH_PROTOCOL_GUID));
      recordedIsBridge =
          recorded.Handle == bridge && recorded.DevicePath != nullptr && dp::Equal(recorded.DevicePath, bridgePath);
      // Equal content at a different address is what proves the copy; the comparison above covers
      // the content.
      pathIsACopy = recorded.DevicePath != nullptr && recorded.DevicePath != bridgePath;
      if (ps2 == 0) {
        // recordedIsBridge would also be false for a wrong handle, so the unset record is checked
        // on its own.
        EXPECT_EQ(recorded.Handle, nullptr);
      }
    });
    EXPECT_EQ(keyboard, ps2 == 1);
    EXPECT_EQ(recordedIsBridge, ps2 == 1);
    EXPECT_EQ(pathIsACopy, ps2 == 1) << "the bridge's own path may go with its handle";
    machine_.Reboot();
  }
}

// The bridge recorded here is where the connect-all step of the normal boot
// that follows a refused fast boot looks for a floppy controller without a
// drive.
TEST_F(ConsolesTest, TheRecordedBridgeLetsTheConnectAllStepReleaseAnEmptyFloppyController) {
  // The 0x0604 returns in the path as 0x060441D0: the number in the upper half, the PNP vendor
  // code 0x41D0 in the lower.
  devices_.AddIsaBridge().isaFloppy = sim::devices::FloppySpec{0x0604, false};
  devices_.Install();
  policy_.ConnectPs2 = 1;
  bool before = false, after = true;
  InBoot([&] {
    bootselect::FastBootConnectConsoles();
    before = HandleAt("Pci(0x1F,0x0)/Acpi(0x060441D0") != nullptr;
    // Has to run in the same boot and after the console step, which leaves the bridge in State()
    // for it.
    bootselect::ConnectAllDevices();
    after = HandleAt("Pci(0x1F,0x0)/Acpi(0x060441D0") != nullptr;
  });
  EXPECT_TRUE(before) << "the bridge's children are there after the PS/2 connection";
  EXPECT_FALSE(after);
  EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
}

// The serial controllers are started; of the serial port handles only those
// whose path has a PNP0501 node are connected, with the chain up to it.
TEST_F(ConsolesTest, SerialControllersAndPortsAreConnected) {
  sim::devices::PciFunctionSpec serial;
  serial.device = 0x1E;
  serial.baseClass = 0x07;
  serial.subClass = 0x00;
  devices_.AddPci(serial);
  devices_.Install();
  const Bytes controller = dp::Path({dp::PciRoot(0), dp::Pci(0x1E, 0)});
  // The first four bytes read little-endian as 0x050141D0, which is PNP0501, and the other four
  // are a zero UID. The explicit length of 8 is needed because the string contains zero bytes.
  const Bytes pnp0501 = dp::Node(ACPI_DEVICE_PATH, ACPI_DP, "\xD0\x41\x01\x05\0\0\0\0", 8);
  const Bytes port = dp::Append(dp::AsPath(controller), pnp0501);
  const Bytes portChild =
      dp::Append(dp::AsPath(port), dp::Vendor(MESSAGING_DEVICE_PATH, FastBootSerialPortProtocolGuid));
  const Bytes other = dp::Path({dp::PciRoot(0), dp::Pci(0x1E, 1)});
  int marker = 0;
  for (uint8_t connectSerial : {0, 1}) {
    SCOPED_TRACE(connectSerial);
    policy_.ConnectSerial = connectSerial;
    atBootStart_ = [&] {
      // The port carries no protocol, so it cannot be found as a serial port itself. It is
      // connected only as a step on the way to portChild.
      p_.AddHandle(port, {});
      p_.AddHandle(portChild, {{FastBootSerialPortProtocolGuid, &marker}});
      // Has the serial port protocol but no PNP0501 node in its path, so it must stay unconnected
      // even with ConnectSerial at 1.
      p_.AddHandle(other, {{FastBootSerialPortProtocolGuid, &marker}});
    };
    InBoot([&] {
      watch_.connects.clear();
      bootselect::FastBootConnectConsoles();
    });
    const int expected = connectSerial == 1 ? 2 : 0;
    EXPECT_EQ(watch_.ConnectionOf(dp::ToText(dp::AsPath(controller))), expected);
    EXPECT_EQ(watch_.ConnectionOf(dp::ToText(dp::AsPath(portChild))), expected);
    EXPECT_EQ(watch_.ConnectionOf(dp::ToText(dp::AsPath(port))), expected) << "the chain up to the port";
    EXPECT_EQ(watch_.ConnectionOf(dp::ToText(dp::AsPath(other))), 0) << "no serial port node";
    machine_.Reboot();
  }
}

}  // namespace
}  // namespace fastboot_test
