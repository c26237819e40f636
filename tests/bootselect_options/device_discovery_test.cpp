// Discovery and pairing, scenario by scenario: which stored options find
// their device again, which devices get new options, and which do not.
#include "bootselect/options/load_option_format.h"
#include "machine.h"
#include "sim/devices/device_path_nodes.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

using namespace bootselect;
using namespace options_test;

// The steps up to the creation of new options, leaving the list to inspect.
void DiscoverySteps() {
  // Stored options are read before devices are matched, and creation comes last so that a device
  // already paired gets no second option. Options without a device are still in the list
  // afterwards. A test that wants the result stored must go on with DeleteOptionsWithoutDevice,
  // NumberNewBootOptions and WriteBootOptions.
  PrepareBootOptionLists();
  ReadBootOptions();
  CollectBootDevices();
  FilterBootDevices();
  MatchDevicesToBootOptions();
  RemoveUnmatchedFixedMedia();
  CreateBootOptionsForDevices();
}

std::string Utf8(const std::u16string &s) { return dp::Utf8(s.c_str()); }

// Does the stored variable hold Text as UCS-2 anywhere?
bool Holds(const sim::StoredVariable *v, std::u16string_view text) {
  // A missing variable counts as not holding the text, so a negative check says nothing about
  // whether the variable exists.
  if (v == nullptr) return false;
  std::vector<uint8_t> needle;
  // No terminator is added to the needle, so the text is also found inside a longer string.
  for (char16_t c : text) Put16(needle, c);
  return std::search(v->data.begin(), v->data.end(), needle.begin(), needle.end()) != v->data.end();
}

class DeviceDiscoveryTest : public MachineTest {
 public:
  // The stick is only described here. The caller must still call devices_.Install() before
  // booting.
  sim::devices::UsbController Stick(std::u16string serial, DiskFiles files) {
    return devices_.AddXhci().AddMassStorage(3, {.backing = GptDisk(files), .removable = true}, serial);
  }
  // Only the first partition has the default boot file, and the second holds some other program.
  // Both still get an option on a removable medium.
  const DiskFiles twoPartitions_ = {
      {Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", {1}}}), Partition({{u"\\EFI\\tool.efi", {2}}})}};
};

TEST_F(DeviceDiscoveryTest, RemovableMediumWithTwoPartitionsGetsTwoOptionsAndAFixedDiskNone) {
  // The fixed disk has exactly the stick's contents, so the missing options can only be due to the
  // kind of medium.
  devices_.AddSata().AddDisk(0, {.backing = GptDisk(twoPartitions_)});
  Stick(u"SERIAL-A", twoPartitions_);
  devices_.Install();
  InMachineBoot([&] { RunOptionSteps(); });
  EXPECT_EQ(StoredNames(), (std::vector<std::u16string>{u"UEFI: USB Flash Drive, Partition 1",
                                                        u"UEFI: USB Flash Drive, Partition 2"}));
  EXPECT_EQ(StoredOrder(), (std::vector<uint16_t>{1, 2}));
  const sim::StoredVariable *first = Stored(u"Boot0001");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Holds(first, u"SERIAL-A")) << "the identity node carries the stick's serial number";
  // Firmware-managed: the optional data is the plain tag alone.
  EXPECT_EQ(Bytes(first->data.end() - 4, first->data.end()), (Bytes{0x00, 0x00, 0x42, 0x4F}));
}

TEST_F(DeviceDiscoveryTest, SecondBootKeepsTheOptionsAsTheyAre) {
  Stick(u"SERIAL-A", twoPartitions_);
  devices_.Install();
  InMachineBoot([&] { RunOptionSteps(); });
  // This is a copy taken before the reboot, so the second boot cannot alter what it is compared
  // with.
  auto first = p_.Variables().NonVolatile();
  p_.Reboot();
  InMachineBoot([&] { RunOptionSteps(); });
  auto second = p_.Variables().NonVolatile();
  // The sizes must agree before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].name, second[i].name);
    EXPECT_EQ(first[i].data, second[i].data) << Utf8(first[i].name);
  }
}

TEST_F(DeviceDiscoveryTest, PresentFirmwareOptionIsRenamedAndAbsentPathKept) {
  Stick(u"SERIAL-A", {{Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", {1}}})}});
  devices_.Install();
  InMachineBoot([&] { RunOptionSteps(); });
  // An older firmware named the option differently.
  Bytes stored = Stored(u"Boot0001")->data;
  Bytes renamed = LoadOption(1, u"Old name", {});
  // The head is the 4 attribute bytes, the 2 bytes of path length and the description with its
  // NUL. The name has 34 characters, so the device path starts at 6 + 35 * 2 = 76.
  size_t oldHead = 6 + (std::u16string(u"UEFI: USB Flash Drive, Partition 1").size() + 1) * 2;
  // Cutting to 6 bytes keeps the attributes and the path length field, and drops the description
  // so that it can be written again by hand.
  renamed.resize(6);
  // The path itself is carried over from the stored option, so its length has to come from there
  // too. The option would not parse with the length of the empty path.
  renamed[4] = stored[4];
  renamed[5] = stored[5];
  for (char16_t c : std::u16string(u"Old name")) Put16(renamed, c);
  Put16(renamed, 0);
  // Path and optional data follow unchanged. The tag at the end must survive, or the firmware
  // would not treat the option as its own and rename it.
  renamed.insert(renamed.end(), stored.begin() + oldHead, stored.end());
  Store(1, renamed);
  p_.Reboot();
  InMachineBoot([&] {
    PrepareBootOptionLists();
    ReadBootOptions();
    ASSERT_EQ(Options().Count, 1u);
    BootOption *option = Options().Head;
    // Present, but on a handle without a device path: no builder succeeds,
    // so the stored path stays; the name is made anew, here from the words
    // of that path.
    static int marker;
    option->DeviceHandle = p_.AddHandle({{MakeGuid("6E3B1C55-2222-4D2A-9F11-0A0B0C0D0E0F"), &marker}});
    ASSERT_NE(option->DeviceHandle, nullptr);
    // The bytes are copied out first because the refresh may replace the buffer behind FilePath.
    Bytes before(reinterpret_cast<uint8_t *>(option->FilePath),
                 reinterpret_cast<uint8_t *>(option->FilePath) + option->FilePathLength);
    RefreshFirmwareBootOptions();
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(option->FilePath),
                    reinterpret_cast<uint8_t *>(option->FilePath) + option->FilePathLength),
              before);
    EXPECT_EQ(Text(option->Description), u"UEFI: USB Hard Drive");
    while (Options().Head != nullptr) BootOptionRemove(&Options(), Options().Head);
  });
  // The boot above never wrote its list, so the store still holds the option called "Old name"
  // when the next boot reads it.
  p_.Reboot();
  InMachineBoot([&] { RunOptionSteps(); });
  EXPECT_EQ(StoredNames(), (std::vector<std::u16string>{u"UEFI: USB Flash Drive, Partition 1"}));
  // The comparison covers the whole variable, so the name is restored without any change to path,
  // attributes or optional data.
  EXPECT_EQ(Stored(u"Boot0001")->data, stored) << "the present option follows its device's current name";
}

TEST_F(DeviceDiscoveryTest, ShortFormFilePathPairsWithTheFirstDeviceHoldingTheFile) {
  DiskFiles both = {{Partition({{u"\\EFI\\tool.efi", {1}}}), Partition({{u"\\EFI\\tool.efi", {2}}})}};
  Stick(u"SERIAL-A", both);
  devices_.Install();
  // The path consists of the file node alone and names no device. Both partitions hold that file,
  // so the pairing has to choose between them.
  Bytes written = LoadOption(1, u"Tool", dp::Path({dp::FilePath(u"\\EFI\\tool.efi")}));
  Store(1, written);
  StoreOrder({1});
  InMachineBoot([&] {
    DiscoverySteps();
    EFI_HANDLE partition1 = HandleOf(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "/Path(4,1,01");
    auto records = Records();
    // One record is the stored option and the other is new, made for the second partition because
    // the short path claimed just one device.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->DeviceHandle, partition1);
    EXPECT_EQ(Text(records[1]->Description), u"UEFI: USB Flash Drive, Partition 2")
        << "the other device holding the file is not paired by it";
    // These three calls finish what DiscoverySteps leaves open, in the order they need: delete,
    // number, write.
    DeleteOptionsWithoutDevice();
    NumberNewBootOptions();
    WriteBootOptions();
  });
  // Pairing does not expand the short path. The option goes back exactly as it was written.
  EXPECT_EQ(Stored(u"Boot0001")->data, written);
  EXPECT_EQ(StoredOrder(), (std::vector<uint16_t>{1, 2}));
}

TEST_F(DeviceDiscoveryTest, ExchangedStickGetsANewOptionAndTheOldOneIsNotPaired) {
  Stick(u"SERIAL-A", {{Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", {1}}})}});
  devices_.Install();
  InMachineBoot([&] { RunOptionSteps(); });
  ASSERT_EQ(StoredOrder(), (std::vector<uint16_t>{1}));
  // Another stick, same port, same partition layout, another serial number.
  for (auto &function : devices_.Functions()) {
    // Only the serial number changes. Port and partition layout still match the stored path, so
    // the identity alone has to tell the two sticks apart.
    for (auto &usb : function.usbDevices) usb.serialNumber = u"SERIAL-B";
  }
  p_.Reboot();
  InMachineBoot([&] {
    DiscoverySteps();
    auto records = Records();

    ASSERT_EQ(records.size(), 2u);
    // The old option stays in the list without a handle until DeleteOptionsWithoutDevice takes it
    // out.
    EXPECT_EQ(records[0]->BootOptionNumber, 1);
    EXPECT_EQ(records[0]->DeviceHandle, nullptr) << "the old option's identity no longer matches";
    // A new option carries 0xFFFF as its number until NumberNewBootOptions gives it a real one.
    EXPECT_EQ(records[1]->BootOptionNumber, 0xFFFF);
    EXPECT_NE(records[1]->DeviceHandle, nullptr);
    DeleteOptionsWithoutDevice();
    NumberNewBootOptions();
    WriteBootOptions();
  });
  // The old option is deleted before new ones are numbered, so its number
  // is free again and the new stick's option takes it.
  EXPECT_EQ(StoredOrder(), (std::vector<uint16_t>{1}));
  EXPECT_TRUE(Holds(Stored(u"Boot0001"), u"SERIAL-B"));
  EXPECT_FALSE(Holds(Stored(u"Boot0001"), u"SERIAL-A"));
}

TEST_F(DeviceDiscoveryTest, UsbClassOptionPairsOnlyAsAWildcard) {
  Stick(u"SERIAL-A", {{Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", {1}}})}});
  devices_.Install();
  struct Case {
    const char *what;
    uint16_t vendor;
    uint8_t deviceClass;
    bool kept;
  };
  // In a USB class node, 0xFFFF for the vendor and 0xFF for the class match anything. Each
  // rejected row narrows one of the two fields and leaves the rest open.
  const Case cases[] = {
      {"wildcard", 0xFFFF, 0xFF, true},
      {"specific vendor", 0x0781, 0xFF, false},
      {"specific class", 0xFFFF, 0x08, false},
  };
  uint16_t number = 1;
  for (const Case &c : cases) {
    USB_CLASS_DEVICE_PATH node{};
    node.VendorId = c.vendor;
    node.ProductId = 0xFFFF;
    node.DeviceClass = c.deviceClass;
    node.DeviceSubClass = 0xFF;
    node.DeviceProtocol = 0xFF;
    // The first 4 bytes of the structure are the node header, which dp::Node builds from its own
    // arguments, so just the fields behind it are passed. The numbers run 1, 2, 3 in step with the
    // rows, which lets the final loop look up cases[n - 1].
    Store(number++, LoadOption(1, dp::Ucs2(c.what),
                               dp::Path({dp::Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
                                                  reinterpret_cast<uint8_t *>(&node) + 4, sizeof(node) - 4)})));
  }
  StoreOrder({1, 2, 3});
  InMachineBoot([&] { RunOptionSteps(); });
  for (uint16_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(Stored(BootName(n)) != nullptr, cases[n - 1].kept) << cases[n - 1].what;
  }
}

TEST_F(DeviceDiscoveryTest, HttpOptionPairsWithADeviceWhoseUriIsOpen) {
  sim::devices::NetworkBootSpec http;
  // PXE is turned off so that HTTP is the adapter's one way to boot, and a single stored option is
  // enough to claim it.
  http.pxeIpv4 = false;
  http.http = true;
  devices_.AddNic(0x1F, 6, http);
  devices_.Install();
  InMachineBoot([&] {
    // The path can be read only in a running boot, after the adapter has been connected. That is
    // why the options are stored here and not before the boot.
    Bytes device = PathOf(EFI_LOAD_FILE_PROTOCOL_GUID, "Pci(0x1F,0x6)");
    // The stored path names another server address and a concrete URI.
    Bytes stored;
    Bytes otherMac;
    // One walk builds two paths. The loop stops at the end node without copying it, so both need
    // an end appended afterwards.
    for (auto *node = dp::AsPath(device); !dp::IsEnd(node); node = dp::NextNode(node)) {
      const auto *bytes = reinterpret_cast<const uint8_t *>(node);
      Bytes copy(bytes, bytes + dp::NodeLength(node));
      if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_IPv4_DP) {
        // Behind the 4 header bytes of an IPv4 node come the local address at 4 and the remote one
        // at 8. Changing both shows that addresses do not count in the pairing.
        copy[4] = 192, copy[5] = 168, copy[8] = 10;
      }
      if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_URI_DP) {
        // The URI node is replaced whole, since a concrete address makes it longer than the open
        // one.
        copy = sim::devices::nodes::Uri("http://boot.example/shim.efi");
      }
      Append(stored, copy);
      // The bit is flipped after the node has gone into the first path, so the two paths differ in
      // nothing but the adapter address. That difference alone costs Boot0003 its device.
      if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_MAC_ADDR_DP) copy[4] ^= 1;
      Append(otherMac, copy);
    }
    Append(stored, dp::End());
    Append(otherMac, dp::End());
    Store(1, LoadOption(1, u"HTTP full", stored));
    // This option names neither adapter nor address, just a URI, and must still find the adapter.
    Store(2, LoadOption(1, u"HTTP short", dp::Path({sim::devices::nodes::Uri("http://boot.example/a.efi")})));
    Store(3, LoadOption(1, u"other adapter", otherMac));
    StoreOrder({1, 2, 3});
    RunOptionSteps();
  });
  EXPECT_NE(Stored(u"Boot0001"), nullptr);
  EXPECT_NE(Stored(u"Boot0002"), nullptr);
  EXPECT_EQ(Stored(u"Boot0003"), nullptr);
  EXPECT_EQ(StoredOrder(), (std::vector<uint16_t>{1, 2})) << "the adapter is paired, so it gets no new option";
}

TEST_F(DeviceDiscoveryTest, DiskIdentitiesAreTheDrivesSerialNumbers) {
  devices_.AddSata().AddDisk(0, {.backing = GptDisk({{Partition({{u"\\a", {1}}})}}), .serial = "WD-1234567890"});
  // No serial number is set here, so the expected identity is the simulator's own default.
  devices_.AddNvme().AddNamespace(1, {.backing = GptDisk({{Partition({{u"\\a", {1}}})}})});
  devices_.Install();
  InMachineBoot([&] {
    struct Case {
      const char *what;
      std::string pathText;
      std::u16string identity;
    };
    // The serial number WD-1234567890 is padded with blanks to 20 characters and swapped in pairs:
    // "WD" becomes "DW", "-1" becomes "1-", and the final "0 " becomes " 0" before the six
    // remaining blanks.
    const Case cases[] = {
        // ATA identify words as stored (byte pairs swapped), blanks kept.
        {"SATA partition", "Pci(0x17,0x0)/Path(3,18,0000FFFF0000)/Path(4,1,01", u"DW1-32547698 0      "},
        {"NVMe namespace", "Path(3,23,010000000000000000000000)/Path(4,1,01", u"SIMNVME0000000000001"},
    };
    for (const Case &c : cases) {
      // An option outside any list is enough, as the identity is built from the handle found for
      // the partition or disk.
      BootOption source{};
      source.DeviceHandle = HandleOf(EFI_BLOCK_IO_PROTOCOL_GUID, c.pathText);
      source.BbsIndex = 0xFFFF;
      CHAR16 text[IdentityCapacity];
      UINTN length = BuildDeviceIdentity(&source, text, IdentityCapacity);
      // The returned length counts characters without a terminator. Building the string from it
      // checks the trailing blanks as well.
      EXPECT_EQ(std::u16string(text, length), c.identity) << c.what;
    }
  });
}

TEST_F(DeviceDiscoveryTest, NetworkAdapterGetsANamedOption) {
  // The adapter's own name follows the boot method in the description. With the default settings
  // of AddNic, PXE over IPv4 is the single option made.
  devices_.AddNic().name = u"Zyn 2.5G Ethernet";
  devices_.Install();
  InMachineBoot([&] { RunOptionSteps(); });
  EXPECT_EQ(StoredNames(), (std::vector<std::u16string>{u"UEFI: PXE IPv4 Zyn 2.5G Ethernet"}));
}

}  // namespace
