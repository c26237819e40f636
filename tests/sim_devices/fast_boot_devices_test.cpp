// The devices a fast boot connects one by one: the PS/2 keyboard and mouse
// behind the ISA bridge, the serial controller's port, and the disks whose
// contents or identity change between two boots.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/host/devicepath_text_host.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/devices/isa_bridge.h"
#include "sim/machine/machine.h"
#include "sim/scenario/scenario.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/protocol/simple_text.h"

namespace {

// Each test sets up devices on a fresh machine, calls Install and does its connecting inside
// RunBoot. Handles are compared by the text of their device paths, so a missing child, an extra
// one or one at the wrong place shows up as a differing list.
class FastBootDevicesTest : public ::testing::Test {
 protected:
  // A handle without a device path, or a path with no text form, gives an empty string. In
  // PathsWith that is an extra entry, so an unexpected handle still breaks the comparison.
  std::string PathOf(EFI_HANDLE h) {
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
    return path ? common::host::DevicePathToUtf8(path).value_or("") : "";
  }
  // Matches the end of the path, so children below the function, such as Pci(0x1F,0x0)/Acpi(...),
  // don't match. The PCI handles come from ConnectPciBus, so that has to run first.
  EFI_HANDLE PciHandle(const std::string &tail) {
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID))
      if (PathOf(h).ends_with(tail)) return h;
    return nullptr;
  }
  // Sorted so that the order of the handles doesn't matter. Expected lists must be written in the
  // same byte order: PNP0303, PNP0F03, Floppy.
  std::vector<std::string> PathsWith(const EFI_GUID &protocol) {
    std::vector<std::string> out;
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(protocol)) out.push_back(PathOf(h));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The remaining path picks the children: null asks for all the driver can make, a node for that
  // child, a lone end node for none.
  EFI_STATUS Connect(EFI_HANDLE controller, const sim::dp::Bytes *remaining, bool recursive) {
    return p_.BootServices()->ConnectController(controller, nullptr, remaining ? p_.KeepPath(*remaining) : nullptr,
                                                recursive ? TRUE : FALSE);
  }
  // Connects the root bridge alone, so each PCI function gets its handle.
  void ConnectPciBus() { Connect(machine_.Devices().RootBridge(), nullptr, false); }

  sim::machine::Machine machine_;
  // Bound to machine_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  sim::Platform &p_ = machine_.Platform();
};

TEST_F(FastBootDevicesTest, IsaBridgeMakesThePs2ChildrenItIsAskedFor) {
  auto &bridge = machine_.Devices().AddIsaBridge();
  bridge.isaKeyboard = bridge.isaMouse = true;
  bridge.isaFloppy = sim::devices::FloppySpec{0x0604, false};
  machine_.Devices().Install();
  const std::string keyboard = "PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x0)";
  const std::string mouse = "PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0F03,0x0)";
  const std::string floppy = "PciRoot(0x0)/Pci(0x1F,0x0)/Floppy(0x0)";
  using sim::devices::nodes::Acpi;
  machine_.RunBoot([&] {
    ConnectPciBus();
    EFI_HANDLE isa = PciHandle("Pci(0x1F,0x0)");
    ASSERT_NE(isa, nullptr);
    // Named by its node, the mouse comes alone; a later connect adds the keyboard.
    const sim::dp::Bytes mouseNode = sim::dp::Path({Acpi(EisaPnpId(0x0F03), 0)});
    EXPECT_EQ(Connect(isa, &mouseNode, false), EFI_SUCCESS);
    EXPECT_EQ(PathsWith(sim::devices::IsaDeviceGuid), (std::vector<std::string>{mouse}));
    // The bridge has no serial child, so the status is left open and the unchanged list is what
    // counts.
    const sim::dp::Bytes serialNode = sim::dp::Path({Acpi(EisaPnpId(0x0501), 0)});
    Connect(isa, &serialNode, false);
    EXPECT_EQ(PathsWith(sim::devices::IsaDeviceGuid), (std::vector<std::string>{mouse})) << "no such device here";
    // Without a remaining path the bridge adds what is still missing. The mouse is listed once
    // afterwards, so the child made earlier is not made again.
    EXPECT_EQ(Connect(isa, nullptr, false), EFI_SUCCESS);
    EXPECT_EQ(PathsWith(sim::devices::IsaDeviceGuid), (std::vector<std::string>{keyboard, mouse, floppy}));
    EXPECT_TRUE(PathsWith(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID).empty()) << "the bridge alone starts no keyboard";
    // The keyboard's driver puts its text input on the child itself.
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(sim::devices::IsaDeviceGuid)) Connect(h, nullptr, true);
    EXPECT_EQ(PathsWith(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID), (std::vector<std::string>{keyboard}));
    EXPECT_EQ(PathsWith(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID), (std::vector<std::string>{keyboard}));
  });
}

TEST_F(FastBootDevicesTest, SerialControllerMakesItsPortWithTheSerialPortProtocol) {
  sim::devices::PciFunctionSpec uart;
  uart.device = 0x16;
  uart.function = 3;
  uart.baseClass = 0x07;
  uart.subClass = 0x00;
  uart.progIf = 0x02;
  machine_.Devices().AddPci(uart);
  // Apart from the function number this differs just in the subclass, so the refusal below comes
  // down to that.
  sim::devices::PciFunctionSpec other = uart;
  other.function = 4;
  other.subClass = 0x80;  // another communication controller
  machine_.Devices().AddPci(other);
  machine_.Devices().Install();
  machine_.RunBoot([&] {
    ConnectPciBus();
    EFI_HANDLE serial = PciHandle("Pci(0x16,0x3)");
    ASSERT_NE(serial, nullptr);
    const sim::dp::Bytes end = sim::dp::Path({});
    EXPECT_EQ(Connect(serial, &end, false), EFI_SUCCESS);
    EXPECT_TRUE(PathsWith(FastBootSerialPortProtocolGuid).empty()) << "an end node asks for no child";
    EXPECT_EQ(Connect(serial, nullptr, true), EFI_SUCCESS);
    EXPECT_NE(Connect(PciHandle("Pci(0x16,0x4)"), nullptr, true), EFI_SUCCESS);
    // The port is a child handle: the protocol sits one node below the PCI function, not on the
    // function itself.
    EXPECT_EQ(PathsWith(FastBootSerialPortProtocolGuid),
              (std::vector<std::string>{"PciRoot(0x0)/Pci(0x16,0x3)/Serial(0x0)"}));
  });
}

// Uses EXPECT_TRUE because ASSERT_TRUE can't stand in a function that returns a value. After a
// failed parse the error is recorded and an empty scenario goes back, so the empty optional is not
// dereferenced.
sim::scenario::Scenario Load(const std::string &text) {
  std::string error;
  auto scenario = sim::scenario::LoadScenarioText(text, "/nowhere/fast.toml", &error);
  EXPECT_TRUE(scenario.has_value()) << error;
  return scenario ? std::move(*scenario) : sim::scenario::Scenario{};
}

TEST(FastBootMedia, DisksChangeBetweenBootsAsTheScenarioSays) {
  const auto scenario = Load(R"(
[[sata]]
[[sata.disk]]
serial = "FIRSTDISK"
exchanged_from_boot = 3
exchanged_serial = "SECONDDISK"
[sata.disk.build]
size = "8MiB"
[[sata.disk.build.partition]]
[[sata.disk.build.partition.file]]
path = '\EFI\BOOT\BOOTX64.EFI'
ascii = "loader"
removed_from_boot = 2
[[sata.disk.build.partition.file]]
path = '\keep.txt'
ascii = "kept"
)");
  sim::machine::Machine machine(scenario);
  std::string error;
  ASSERT_TRUE(machine.Build(&error)) << error;
  sim::Platform &p = machine.Platform();
  struct Seen {
    std::string serial;
    std::vector<std::string> files;
  };
  // Runs one boot and reads back the serial and the files. The result lives outside the inner
  // lambda, so a failed ASSERT ends the boot's code but still returns what was read so far.
  auto look = [&] {
    Seen seen;
    machine.RunBoot([&] {
      machine.Devices().ConnectAll();
      auto &db = p.Protocols();
      for (EFI_HANDLE h : db.HandlesWith(EFI_DISK_INFO_PROTOCOL_GUID)) {
        auto *info = static_cast<EFI_DISK_INFO_PROTOCOL *>(db.Find(h, EFI_DISK_INFO_PROTOCOL_GUID));
        // ATA identify data is 512 bytes, with the serial number in bytes 20 to 39. FIRSTDISK
        // starts there as 'I', 'F', 'S', 'R', so the loop reads bytes 21, 20, 23, 22 and so on.
        // Skipping spaces drops the padding.
        std::vector<uint8_t> identify(512);
        UINT32 size = 512;
        ASSERT_EQ(info->Identify(info, identify.data(), &size), EFI_SUCCESS);
        // ATA strings are byte-swapped words.
        for (size_t i = 20; i < 40; i += 2)
          for (size_t j : {i + 1, i})
            if (identify[j] != ' ') seen.serial.push_back(static_cast<char>(identify[j]));
      }
      for (EFI_HANDLE h : db.HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
        auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(db.Find(h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
        for (const char16_t *name : {u"\\EFI\\BOOT\\BOOTX64.EFI", u"\\keep.txt"}) {
          EFI_FILE_PROTOCOL *file = nullptr;
          // A file that can't be opened counts as absent.
          if (root->Open(root, &file, const_cast<CHAR16 *>(name), EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) continue;
          seen.files.push_back(sim::dp::Utf8(name));
          file->Close(file);
        }
        root->Close(root);
      }
    });
    return seen;
  };
  std::vector<Seen> boots;
  // Counts from 1 as the scenario does. Reboot comes between boots and not before the first, so
  // the third pass is the boot that exchanged_from_boot = 3 names.
  for (int boot = 1; boot <= 3; ++boot) {
    if (boot > 1) machine.Reboot();
    boots.push_back(look());
  }
  EXPECT_EQ(boots[0].serial, "FIRSTDISK");
  EXPECT_EQ(boots[0].files, (std::vector<std::string>{"\\EFI\\BOOT\\BOOTX64.EFI", "\\keep.txt"}));
  EXPECT_EQ(boots[1].serial, "FIRSTDISK");
  EXPECT_EQ(boots[1].files, (std::vector<std::string>{"\\keep.txt"}));
  EXPECT_EQ(boots[2].serial, "SECONDDISK");
  EXPECT_EQ(boots[2].files, (std::vector<std::string>{"\\keep.txt"}));
}

}  // namespace
