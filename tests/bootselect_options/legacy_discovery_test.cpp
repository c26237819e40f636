// Legacy (BBS) devices through a legacy BIOS stand-in: which entries become
// devices, the instance numbers of one controller's entries, the paths and
// names of their options, and their pairing on the next boot.
#include <map>

#include "bootselect/options/option_discovery.h"
#include "hw/host/registry.h"
#include "machine.h"
#include "uefi/protocol/legacy_bios.h"

namespace {

using namespace bootselect;
using namespace options_test;

// The compatibility module's view: a BBS table, and the description strings
// in the legacy region at F000:xxxx.
class LegacyBiosStandIn {
 public:
  LegacyBiosStandIn() {
    protocol_.GetBbsInfo = [](EFI_LEGACY_BIOS_PROTOCOL *self, UINT16 *hddCount, HDD_INFO **hddInfo, UINT16 *count,
                              BBS_TABLE **table) EFIAPI -> EFI_STATUS {
      auto *bios = reinterpret_cast<LegacyBiosStandIn *>(self);
      *hddCount = 0;
      *hddInfo = nullptr;
      *count = static_cast<UINT16>(bios->entries_.size());
      *table = bios->entries_.data();
      return EFI_SUCCESS;
    };
    claim_ = hw::host::Registry::Instance().ClaimMmio(
        0xF0000, 0x10000,
        {[this](uint64_t address, unsigned) -> uint64_t {
           auto text = strings_.upper_bound(address);
           if (text == strings_.begin()) return 0;
           --text;
           uint64_t at = address - text->first;
           return at < text->second.size() ? static_cast<uint8_t>(text->second[at]) : 0;
         },
         nullptr},
        "legacy-region");
  }
  ~LegacyBiosStandIn() { hw::host::Registry::Instance().Release(claim_); }

  void Add(uint16_t priority, uint8_t device, uint8_t function, uint16_t deviceType, std::string description) {
    BBS_TABLE entry{};
    entry.BootPriority = priority;
    entry.Device = device;
    entry.Function = function;
    entry.Class = 0x01;
    entry.SubClass = 0x06;
    entry.DeviceType = deviceType;
    uint16_t offset = static_cast<uint16_t>(0x100 + 0x40 * entries_.size());
    entry.DescStringSegment = 0xF000;
    entry.DescStringOffset = offset;
    strings_[0xF0000 + offset] = description;
    entries_.push_back(entry);
  }
  void Install(sim::Platform &p) {
    EFI_HANDLE handle = nullptr;
    p.Protocols().Install(&handle, &EFI_LEGACY_BIOS_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &protocol_);
  }
  BBS_TABLE *Entry(size_t i) { return &entries_[i]; }

 private:
  EFI_LEGACY_BIOS_PROTOCOL protocol_{};  // first: the protocol pointer is the record
  std::vector<BBS_TABLE> entries_;
  std::map<uint64_t, std::string> strings_;
  int claim_ = 0;
};

class LegacyDiscoveryTest : public MachineTest {
 public:
  LegacyDiscoveryTest() {
    StoreCsmSetup({0, 3, 3, 3, 3});
    bios_.Add(0xFFFF, 0x01, 0, BBS_FLOPPY, "unused");
    bios_.Add(0xFFFF, 0x01, 1, BBS_FLOPPY, "unused");
    bios_.Add(0xFFFF, 0x01, 2, BBS_FLOPPY, "unused");
    bios_.Add(0xFFFF, 0x1E, 0, BBS_HARDDISK, "ignored entry");
    bios_.Add(0, 0x1F, 2, BBS_HARDDISK, "SATA HDD 0  ");
    bios_.Add(1, 0x17, 0, BBS_HARDDISK, "Disk A");
    bios_.Add(2, 0x17, 0, BBS_HARDDISK, "Disk B");
  }
  void Boot(const std::function<void()> &body) {
    InMachineBoot([&] {
      bios_.Install(p_);
      body();
    });
  }
  LegacyBiosStandIn bios_;
};

TEST_F(LegacyDiscoveryTest, EntriesInUseBecomeDevicesWithPerControllerInstances) {
  Boot([&] {
    PrepareBootOptionLists();
    CollectBootDevices();
    std::vector<UINT16> indexes;
    for (BootDevice *d = Devices().Head; d != nullptr; d = d->Forward) {
      indexes.push_back(d->BbsIndex);
      EXPECT_EQ(d->DeviceHandle, nullptr);
      EXPECT_EQ(d->BbsEntry, bios_.Entry(d->BbsIndex));
    }
    EXPECT_EQ(indexes, (std::vector<UINT16>{4, 5, 6})) << "priority 0xFFFF marks an unused entry";
    EXPECT_EQ(BbsInstanceNumber(4, bios_.Entry(4)), 0);
    EXPECT_EQ(BbsInstanceNumber(5, bios_.Entry(5)), 0) << "entry 4 sits on another controller";
    EXPECT_EQ(BbsInstanceNumber(6, bios_.Entry(6)), 1);
    EXPECT_EQ(BbsInstanceNumber(0, bios_.Entry(0)), 0);
    while (Devices().Head != nullptr) BootDeviceRemove(&Devices(), Devices().Head);
  });
}

// An entry's instance counts the entries of its slot right before it, down
// to entry 0 of the table.
TEST(BbsInstance, CountsTheSameSlotBackToTheFirstEntry) {
  BBS_TABLE table[5]{};
  for (BBS_TABLE &e : table) {
    e.Device = 0x1F;
    e.Function = 2;
    e.Class = 0x01;
    e.SubClass = 0x06;
  }
  table[3].Function = 5;  // another controller between
  const struct {
    UINT16 index;
    UINT8 instance;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 0}};
  for (const auto &c : cases) EXPECT_EQ(BbsInstanceNumber(c.index, &table[c.index]), c.instance) << c.index;
}

TEST_F(LegacyDiscoveryTest, NewLegacyOptionsAreNamedAndFoundAgainNextBoot) {
  Boot([&] { RunOptionSteps(); });
  EXPECT_EQ(StoredNames(), (std::vector<std::u16string>{u"SATA HDD 0", u"Disk A", u"Disk B"}));
  const sim::StoredVariable *diskB = Stored(u"Boot0003");
  ASSERT_NE(diskB, nullptr);
  // BBS node path, the bare location node (no handle, no PCI function
  // there) and the identity path with the description.
  Bytes expectedPaths = dp::Path({dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, "\x02\x00\x00\x00\x00", 5)});
  Append(expectedPaths,
         dp::Path({dp::Vendor(HARDWARE_DEVICE_PATH, LegacyLocationNodeGuid, {0x00, 0x17, 0x00, 0x01, 0x06, 0x01})}));
  Bytes identity;
  for (char16_t c : std::u16string(u"Disk B")) Put16(identity, c);
  Put16(identity, 0);
  Append(expectedPaths, dp::Path({dp::Vendor(HARDWARE_DEVICE_PATH, DeviceIdentityNodeGuid, identity)}));
  Bytes expected = LoadOption(1, u"Disk B", expectedPaths, Tag(0x4F420000));
  EXPECT_EQ(diskB->data, expected);

  auto before = p_.Variables().NonVolatile();
  p_.Reboot();
  Boot([&] { RunOptionSteps(); });
  auto after = p_.Variables().NonVolatile();
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].data, after[i].data);
}

// Two stored options naming one legacy disk: the first takes the device,
// which then leaves the list; the second stays unpaired (its device is gone
// from this boot) and nothing reads the removed device again.
TEST_F(LegacyDiscoveryTest, ALegacyDevicePairsWithOneOptionOnly) {
  Boot([&] { RunOptionSteps(); });
  const sim::StoredVariable *diskA = Stored(u"Boot0002");
  ASSERT_NE(diskA, nullptr);
  Store(7, diskA->data);
  StoreOrder({2, 7});
  p_.Reboot();
  Boot([&] {
    PrepareBootOptionLists();
    ReadBootOptions();
    CollectBootDevices();
    MatchDevicesToBootOptions();
    std::vector<UINT16> paired;
    for (const BootOption *o = Options().Head; o != nullptr; o = o->Forward)
      if (o->BbsEntry == bios_.Entry(5)) paired.push_back(o->BootOptionNumber);
    EXPECT_EQ(paired, (std::vector<UINT16>{2}));
    for (const BootDevice *d = Devices().Head; d != nullptr; d = d->Forward) EXPECT_NE(d->BbsIndex, 5);
    while (Devices().Head != nullptr) BootDeviceRemove(&Devices(), Devices().Head);
  });
}

TEST_F(LegacyDiscoveryTest, IdentityHoldingTheBbsDescriptionStillPairs) {
  // A PCI function at 0:17.0 gives the entries of that slot a PCI identity,
  // so the stored description only matches through the second comparison.
  devices_.AddSata();
  devices_.Install();
  Bytes identity;
  for (char16_t c : std::u16string(u"Disk A")) Put16(identity, c);
  Put16(identity, 0);
  Bytes paths = dp::Path({dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, "\x02\x00\x00\x00\x00", 5)});
  Append(paths,
         dp::Path({dp::Vendor(HARDWARE_DEVICE_PATH, LegacyLocationNodeGuid, {0x00, 0x17, 0x00, 0x01, 0x06, 0x00})}));
  Append(paths, dp::Path({dp::Vendor(HARDWARE_DEVICE_PATH, DeviceIdentityNodeGuid, identity)}));
  Store(1, LoadOption(1, u"Disk A", paths, Tag(0x4F420000)));
  StoreOrder({1});
  Boot([&] {
    PrepareBootOptionLists();
    ReadBootOptions();
    CollectBootDevices();
    MatchDevicesToBootOptions();
    ASSERT_EQ(Options().Count, 1u);
    EXPECT_EQ(Options().Head->BbsEntry, bios_.Entry(5));
    EXPECT_EQ(Options().Head->BbsIndex, 5);
    std::vector<UINT16> left;
    for (BootDevice *d = Devices().Head; d != nullptr; d = d->Forward) {
      if (d->BbsEntry != nullptr) left.push_back(d->BbsIndex);
    }
    EXPECT_EQ(left, (std::vector<UINT16>{4, 6})) << "a legacy device pairs with one option";
    CHAR16 text[64];
    BootOption source = DeviceAsSource(Devices().Tail);
    ASSERT_GT(BuildDeviceIdentity(&source, text, 64), 0u);
    EXPECT_NE(std::u16string(text), u"Disk B") << "the PCI identity comes first";
    while (Devices().Head != nullptr) BootDeviceRemove(&Devices(), Devices().Head);
  });
}

}  // namespace
