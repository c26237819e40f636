// A whole boot through BdsEntry on a machine with a fixed disk, a USB stick
// and a PXE network adapter, twice.
#include <algorithm>
#include <map>

#include "bootselect/core/boot_flow.h"
#include "machine.h"
#include "sim/image/pe_builder.h"
#include "uefi/protocol/block_io.h"

namespace {

using namespace bootselect;
using namespace options_test;

Bytes Application(uint8_t marker) {
  return sim::PeBuilder()
      .Subsystem(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION)
      .AddSection(".text", {0xC3, marker}, EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ)
      .Build();
}

class WholeBootTest : public MachineTest {
 public:
  WholeBootTest() {
    devices_.AddSata().AddDisk(
        0, {.backing = GptDisk(
                {{Partition({{u"\\EFI\\os\\loader.efi", Application(1)}, {u"\\EFI\\os\\rescue.efi", Application(3)}}),
                  Partition({{u"\\data.bin", {9}}})}})});
    devices_.AddXhci().AddMassStorage(
        3, {.backing = GptDisk({{Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", Application(2)}})}}), .removable = true},
        u"STICK-1");
    devices_.AddNic().name = u"Zyn 2.5G Ethernet";
    devices_.Install();
  }

  // Boot#### and BootOrder as stored.
  std::map<std::u16string, Bytes> BootVariables() {
    std::map<std::u16string, Bytes> out;
    for (const auto &v : p_.Variables().NonVolatile()) {
      if (v.guid == EFI_GLOBAL_VARIABLE && (v.name.rfind(u"Boot", 0) == 0)) out[v.name] = v.data;
    }
    return out;
  }
};

TEST_F(WholeBootTest, StoredOptionsKeepTheirNumbersAndNewDevicesGetNamedOptions) {
  Bytes shortForm;
  Bytes fullPath;
  // The OS installer's options, written as it would: a hard-drive short
  // form and a full path, without firmware tags.
  sim::BootEnd setup = RunMachineBoot([&] {
    Bytes partition = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "Pci(0x17,0x0)/Path(3,18,0000FFFF0000)/Path(4,1,01");
    const auto *node = dp::AsPath(partition);
    while (!(node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP)) node = dp::NextNode(node);
    const auto *bytes = reinterpret_cast<const uint8_t *>(node);
    shortForm = dp::Path({Bytes(bytes, bytes + dp::NodeLength(node)), dp::FilePath(u"\\EFI\\os\\loader.efi")});
    // Another loader: two options for one loader on one partition are
    // duplicates, and the clean-up keeps only the first.
    fullPath = dp::Append(dp::AsPath(partition), dp::FilePath(u"\\EFI\\os\\rescue.efi"));
  });
  ASSERT_EQ(setup.kind, sim::BootEnd::Kind::Returned);
  const Bytes os = LoadOption(1, u"Zyn OS", shortForm, {'q', 0, 0, 0});
  const Bytes rescue = LoadOption(1, u"Zyn OS rescue", fullPath);
  Store(1, os);
  Store(2, rescue);
  StoreOrder({1, 2});

  p_.Reboot();
  sim::BootEnd first = RunMachineBoot([&] { BdsEntry(nullptr); });
  ASSERT_EQ(first.kind, sim::BootEnd::Kind::LoaderTookOver) << first.haltReason;
  EXPECT_NE(first.loaderPath.find("loader.efi"), std::string::npos) << "the first option boots";
  EXPECT_EQ(Stored(u"Boot0001")->data, os);
  EXPECT_EQ(Stored(u"Boot0002")->data, rescue);
  // Where new options are placed is the placement policy's business; which
  // options exist, and under which numbers, is this test's.
  std::vector<uint16_t> order = StoredOrder();
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<uint16_t>{1, 2, 3, 4}));
  // No volume of this machine holds the shell, so it gets no option.
  std::vector<std::u16string> names = StoredNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"UEFI: PXE IPv4 Zyn 2.5G Ethernet",
                                                u"UEFI: USB Flash Drive, Partition 1", u"Zyn OS", u"Zyn OS rescue"}));
  auto afterFirst = BootVariables();

  p_.Reboot();
  sim::BootEnd second = RunMachineBoot([&] { BdsEntry(nullptr); });
  ASSERT_EQ(second.kind, sim::BootEnd::Kind::LoaderTookOver) << second.haltReason;
  EXPECT_EQ(BootVariables(), afterFirst) << "a second boot changes nothing";
}

}  // namespace
