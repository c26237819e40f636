// The connect-all step: every startup handle connected recursively, the
// settle delay decided by the USB stack's record and the boot delay, and a
// floppy controller without a drive under the recorded ISA bridge let go.
#include <array>
#include <vector>

#include "bootselect_console/console_fixture.h"
#include "sim/components/usb_support_protocol.h"
#include "sim/core/device_path_util.h"
#include "uefi/protocol/block_io.h"
#include "zynboot/platform_data.h"

namespace console_test {
namespace {

TEST_F(ConsoleTest, ConnectAllDevicesReachesEveryDisk) {
  machine_.Devices().AddSata().AddDisk(0, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
  machine_.Devices().AddXhci().AddMassStorage(3, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
  InBoot([&] { bootselect::ConnectAllDevices(); });
  EXPECT_NE(HandleAt("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)"), nullptr);
  EXPECT_NE(HandleAt("PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)"), nullptr);
}

// The delay (POST code 0x33, then one second on the virtual clock) runs
// only when the 8-bit sum of record bytes 0, 1 and 3 is zero and "Setup"
// asks for no boot delay or cannot be read.
TEST(ConnectAll, SettleDelayFollowsTheUsbRecordAndTheBootDelay) {
  struct Case {
    const char *name;
    std::optional<std::array<uint8_t, 3>> usbRecord;  // nullopt: no USB stack
    std::optional<uint8_t> bootDelay;                 // nullopt: no "Setup"
    bool waits;
  } cases[] = {
      {"no stack, no Setup", std::nullopt, std::nullopt, true},
      {"no stack, no boot delay", std::nullopt, 0, true},
      {"no stack, boot delay", std::nullopt, 3, false},
      {"zero record, no boot delay", std::array<uint8_t, 3>{0, 0, 0}, 0, true},
      {"record byte 3 set", std::array<uint8_t, 3>{0, 0, 1}, 0, false},
      {"record sum wraps to zero", std::array<uint8_t, 3>{0x80, 0x80, 0}, std::nullopt, true},
      {"record byte 0 set, no Setup", std::array<uint8_t, 3>{1, 0, 0}, std::nullopt, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::machine::Machine machine;
    sim::Platform &p = machine.Platform();
    Watch watch;
    p.Observers().Add(&watch);
    std::unique_ptr<sim::components::UsbSupportProtocol> usb;
    if (c.usbRecord) {
      sim::components::UsbStackSettings settings;
      settings.recordBytes = *c.usbRecord;
      usb = std::make_unique<sim::components::UsbSupportProtocol>(p, settings);
    }
    if (c.bootDelay) {
      std::vector<uint8_t> setup(SetupVariableSize, 0);
      setup[SetupBootDelayOffset] = *c.bootDelay;
      p.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, setup);
    }
    uint64_t before = 0, after = 0;
    machine.RunBoot([&] {
      if (usb) usb->Install();
      EFI_HANDLE image = p.CreateDriverImage(u"bootselect");
      ASSERT_EQ(BootSelectEntryPoint(image, p.SystemTable()), EFI_SUCCESS);
      watch.events.clear();
      before = p.Events().Now();
      bootselect::ConnectAllDevices();
      after = p.Events().Now();
    });
    p.Observers().Remove(&watch);
    const std::vector<std::string> expected =
        c.waits ? std::vector<std::string>{"port 0x80=0x33", "stall 1000000"} : std::vector<std::string>{};
    EXPECT_EQ(watch.events, expected);
    EXPECT_EQ(p.Debug().PostCodes(), c.waits ? std::vector<uint8_t>{0x33} : std::vector<uint8_t>{});
    EXPECT_EQ(after - before, c.waits ? 10000000u : 0u);  // 100 ns ticks
    if (usb) {
      EXPECT_EQ(usb->RecordCalls(), 1u);
    }
  }
}

// Only under the recorded bridge, and only a controller without Block I/O
// (no drive), is disconnected; PNP0604 is looked for before PNP0700.
TEST(ConnectAll, FloppyControllerWithoutDriveUnderTheRecordedBridgeIsReleased) {
  struct Case {
    const char *name;
    uint16_t pnpId;
    bool drive;
    bool recorded;
    bool released;
  } cases[] = {
      {"PNP0604 without a drive", 0x0604, false, true, true},
      {"PNP0700 without a drive", 0x0700, false, true, true},
      {"PNP0604 with a drive", 0x0604, true, true, false},
      {"bridge not recorded", 0x0604, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::machine::Machine machine;
    sim::Platform &p = machine.Platform();
    machine.Devices().AddIsaBridge().isaFloppy = sim::devices::FloppySpec{c.pnpId, c.drive};
    machine.Devices().Install();
    const std::string bridgeText = "PciRoot(0x0)/Pci(0x1F,0x0)";
    const std::string floppyText = bridgeText + (c.pnpId == 0x0604 ? "/Floppy(0x0)" : "/Acpi(PNP0700,0x0)");
    bool floppyBefore = false, floppyAfter = false;
    machine.RunBoot([&] {
      EFI_HANDLE image = p.CreateDriverImage(u"bootselect");
      ASSERT_EQ(BootSelectEntryPoint(image, p.SystemTable()), EFI_SUCCESS);
      auto &state = bootselect::gDriverState;
      p.BootServices()->ConnectController(machine.Devices().RootBridge(), nullptr, nullptr, TRUE);
      auto find = [&](const std::string &text) -> EFI_HANDLE {
        for (EFI_HANDLE h : p.Protocols().HandlesWith(EFI_DEVICE_PATH_PROTOCOL_GUID)) {
          auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
          if (common::host::DevicePathToUtf8(path).value_or("") == text) return h;
        }
        return nullptr;
      };
      floppyBefore = find(floppyText) != nullptr;
      if (c.recorded) {
        state.RecordedIsaBridge.Handle = find(bridgeText);
        state.RecordedIsaBridge.DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
            p.Protocols().Find(state.RecordedIsaBridge.Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
      }
      bootselect::ConnectAllDevices();
      floppyAfter = find(floppyText) != nullptr;
      state.RecordedIsaBridge = {};
    });
    EXPECT_TRUE(floppyBefore);
    EXPECT_EQ(floppyAfter, !c.released);
    EXPECT_TRUE(p.Misuses().empty()) << p.Misuses().front();
  }
}

}  // namespace
}  // namespace console_test
