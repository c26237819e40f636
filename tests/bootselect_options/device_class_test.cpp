// Device classes, class ranks, the demotion of network options and the
// platform's device filter, case by case on the paths and BBS entries that
// decide them.
#include "bootselect/platform/device_class_hooks.h"
#include "placement_fixture.h"
#include "sim/components/usb_policy_protocol.h"

namespace {

using namespace bootselect;
using namespace options_test;

constexpr Legacy kLegacyHardDisk{2};
constexpr Legacy kLegacyCd{3};
constexpr Legacy kLegacyFloppy{1};
constexpr Legacy kLegacyNetwork{6, 0x02, 0x00};
// It shares the first value, 2, with kLegacyHardDisk. The other two values are what make it a USB
// device to the code under test.
constexpr Legacy kLegacyUsbDisk{2, 0x0C, 0x03};

class DeviceClassTest : public PlacementTest {};

TEST_F(DeviceClassTest, ClassComesFromTheConnectionAndMediaOfTheDevice) {
  // UEFI rows without a recognised connection fall back to UefiHardDiskSata, and legacy rows to
  // LegacyHardDiskSata. The BBS type does not always win: CD media on USB is optical even though
  // its entry says hard disk.
  struct Case {
    const char *name;
    Kind kind;
    std::optional<Legacy> legacy;
    // When false, the option is legacy but no BBS entry stands behind it. The network type is then
    // out of reach, and the class falls back to the legacy hard disk.
    bool withEntry;
    UINT32 expected;
  } cases[] = {
      {"UEFI optical on SATA", Kind::SataCd, {}, true, UefiOpticalSata},
      {"UEFI optical on USB", Kind::UsbCd, {}, true, UefiOpticalUsb},
      {"UEFI disk on SATA", Kind::SataDisk, {}, true, UefiHardDiskSata},
      {"UEFI disk on USB", Kind::UsbDisk, {}, true, UefiHardDiskUsb},
      {"UEFI network", Kind::Network, {}, true, NetworkDevice},
      {"UEFI network on USB: no disk media, so the MAC node decides", Kind::UsbNetwork, {}, true, NetworkDevice},
      {"UEFI option without a device", Kind::None, {}, true, UefiHardDiskSata},
      {"UEFI optical on IDE: no SATA or USB node", Kind::IdeCd, {}, true, UefiHardDiskSata},
      {"the built-in shell", Kind::Shell, {}, true, BuiltInShellClass},
      {"legacy CD on SATA by its BBS type", Kind::SataDisk, kLegacyCd, true, LegacyOpticalSata},
      {"legacy disk on SATA", Kind::SataDisk, kLegacyHardDisk, true, LegacyHardDiskSata},
      {"legacy CD media on USB", Kind::UsbCd, kLegacyHardDisk, true, LegacyOpticalUsb},
      {"legacy disk on USB", Kind::UsbDisk, kLegacyHardDisk, true, LegacyUsbDisk},
      {"legacy floppy on USB", Kind::UsbBare, kLegacyFloppy, true, LegacyUsbDisk},
      {"legacy floppy without a device path", Kind::None, kLegacyFloppy, true, LegacyHardDiskSata},
      {"legacy network without a device path", Kind::None, kLegacyNetwork, true, LegacyNetwork},
      {"legacy placeholder without its BBS entry", Kind::UsbCd, kLegacyNetwork, false, LegacyHardDiskSata},
  };
  InMachineBoot([&] {
    for (const Case &c : cases) {
      // The options pile up in one list under the same number. That does no harm, as each check
      // hands its own option to DeviceClassOf.
      BootOption *option = Add(1, 256, c.kind, c.legacy, c.withEntry);
      EXPECT_EQ(DeviceClassOf(option), c.expected) << c.name;
    }
  });
}

TEST_F(DeviceClassTest, TagsRankClassesByTheTableSetupChooses) {
  // A tag holds the rank in its upper half and a value fixed for the class in its lower half. The
  // UEFI network class keeps 4 below while its rank moves from 2 to 5 with the Setup byte:
  // 0x00020004 becomes 0x00050004.
  struct Case {
    const char *name;
    std::optional<uint8_t> networkLast;  // none: no "Setup"
    Kind kind;
    std::optional<Legacy> legacy;
    UINT32 tag;
  } cases[] = {
      {"USB optical first", 0, Kind::UsbCd, {}, 0x00000001},
      {"legacy USB disk last", 0, Kind::UsbDisk, kLegacyUsbDisk, 0x000A0008},
      {"network before the disks", 0, Kind::Network, {}, 0x00020004},
      {"network after the shell", 1, Kind::Network, {}, 0x00050004},
      {"legacy network last of all", 1, Kind::None, kLegacyNetwork, 0x000A0009},
      {"no Setup: the default table", std::nullopt, Kind::Network, {}, 0x00020004},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.networkLast) {
      SetSetup({{0xF3C, *c.networkLast}});
    } else {
      // Earlier cases have stored a Setup variable that outlives the reboot, so it must be deleted
      // for the case without one.
      DeleteSetup();
    }
    InMachineBoot([&] {
      BootOption *option = Add(1, 256, c.kind, c.legacy);
      // Tags are given to the options already in the list, so the option has to be added first.
      AssignDeviceClassTags();
      EXPECT_EQ(option->Tag, c.tag);
    });
    p_.Reboot();
  }
}

TEST_F(DeviceClassTest, NetworkOptionsAreDemotedOnlyWhenRankedLast) {
  // With 0 the same list must come through untouched, which shows that the demotion hangs on the
  // Setup byte and not on the device kind alone.
  for (uint8_t networkLast : {0, 1}) {
    SCOPED_TRACE(networkLast);
    SetSetup({{0xF3C, networkLast}});
    InMachineBoot([&] {
      Add(1, 256, Kind::SataDisk);
      Add(2, 512, Kind::Network);
      Add(3, 768, Kind::None, kLegacyNetwork);
      Add(4, 1024, Kind::UsbNetwork);
      // This legacy option has no BBS entry and so does not count as a network device. It keeps
      // 1280 even when the others are demoted.
      Add(5, 1280, Kind::None, kLegacyNetwork, false);
      DemoteNetworkOptions();
      if (networkLast) {
        // Demotion replaces the priority with UnplacedPriority and leaves the options where they
        // stand in the list.
        EXPECT_EQ(Priorities(),
                  (std::vector<uint32_t>{256, UnplacedPriority, UnplacedPriority, UnplacedPriority, 1280}));
      } else {
        EXPECT_EQ(Priorities(), (std::vector<uint32_t>{256, 512, 768, 1024, 1280}));
      }
    });
    p_.Reboot();
  }
}

// What the filter keeps, by Setup byte, device and USB policy.
TEST_F(DeviceClassTest, FilterRemovesTheDeviceKindsSetupTurnsOff) {
  // Each device answers to one switch besides the UEFI one. A USB optical drive follows the
  // optical byte 0xF40 and not the USB byte 0xF42, and a network device follows 0xF41 even when it
  // is attached by USB.
  struct Case {
    const char *name;
    std::map<size_t, uint8_t> setup;  // over the all-on bytes
    Kind kind;
    std::optional<Legacy> legacy;
    bool removed;
  } cases[] = {
      {"UEFI disk, all on", {}, Kind::SataDisk, {}, false},
      {"UEFI boot off", {{0xF3A, 0}}, Kind::SataDisk, {}, true},
      {"UEFI boot off keeps legacy disks", {{0xF3A, 0}}, Kind::SataDisk, kLegacyHardDisk, false},
      {"a handle without a device path", {}, Kind::NoPath, {}, true},
      {"network off", {{0xF41, 0}}, Kind::Network, {}, true},
      {"USB off does not reach a network device on USB", {{0xF42, 0}}, Kind::UsbNetwork, {}, false},
      {"nor one behind a USB class node", {{0xF42, 0}}, Kind::UsbClassNetwork, {}, false},
      {"optical off does not reach a network device", {{0xF40, 0}}, Kind::Network, {}, false},
      {"USB off: USB class device", {{0xF42, 0}}, Kind::UsbClass, {}, true},
      {"USB off: USB disk", {{0xF42, 0}}, Kind::UsbDisk, {}, true},
      {"USB off leaves a USB optical drive", {{0xF42, 0}}, Kind::UsbCd, {}, false},
      {"optical off: USB optical drive", {{0xF40, 0}}, Kind::UsbCd, {}, true},
      {"optical off: SATA optical drive", {{0xF40, 0}}, Kind::SataCd, {}, true},
      {"shell off", {{0xF3F, 0}}, Kind::Shell, {}, true},
      {"shell on", {}, Kind::Shell, {}, false},
      {"legacy network off", {{0xF41, 0}}, Kind::None, kLegacyNetwork, true},
      {"legacy USB off", {{0xF42, 0}}, Kind::None, kLegacyUsbDisk, true},
      {"legacy optical off", {{0xF40, 0}}, Kind::None, kLegacyCd, true},
      {"legacy disk, all off but UEFI", {{0xF40, 0}, {0xF41, 0}, {0xF42, 0}}, Kind::None, kLegacyHardDisk, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetSetup(c.setup);
    InMachineBoot([&] {
      // The BBS entry is what makes the device legacy for the filter. Without one, the handle and
      // its device path decide, which is why a handle lacking a path is removed.
      BootDevice device{nullptr, nullptr, Handle(c.kind), NoBbsIndex, c.legacy ? Entry(*c.legacy) : nullptr};
      // TRUE means that the device is to be removed, not that it passes.
      EXPECT_EQ(PlatformDeviceFilter(&device), c.removed ? TRUE : FALSE);
    });
    p_.Reboot();
  }
}

TEST_F(DeviceClassTest, WithoutSetupOnlyLegacyDisksAndFloppiesStay) {
  DeleteSetup();
  InMachineBoot([&] {
    // The four kinds are normally governed by different switches, so their common removal shows
    // that a missing Setup counts against UEFI boot as a whole.
    for (Kind kind : {Kind::SataDisk, Kind::UsbDisk, Kind::Network, Kind::Shell}) {
      BootDevice device{nullptr, nullptr, Handle(kind), NoBbsIndex, nullptr};
      EXPECT_TRUE(PlatformDeviceFilter(&device));
    }
    // The result equals a Setup with the network, optical and USB switches off: plain disks and
    // floppies have no switch of their own in these cases and stay.
    for (auto [legacy, removed] : {std::pair{kLegacyHardDisk, false},
                                   {kLegacyFloppy, false},
                                   {kLegacyNetwork, true},
                                   {kLegacyCd, true},
                                   {kLegacyUsbDisk, true}}) {
      BootDevice device{nullptr, nullptr, nullptr, 0, Entry(legacy)};
      EXPECT_EQ(PlatformDeviceFilter(&device), removed ? TRUE : FALSE) << legacy.deviceType;
    }
  });
}

// The platform's USB policy can keep legacy USB devices out while Setup
// allows USB boot; its mode byte 0 or 2 (or no policy) lets them in.
TEST_F(DeviceClassTest, UsbPolicyModeDecidesLegacyUsbDevices) {
  // Each call is one complete boot, so a changed policy is read by a freshly started machine. The
  // UEFI stick serves as a control, with the same answer in every mode.
  auto check = [&](bool removed) {
    InMachineBoot([&] {
      BootDevice usb{nullptr, nullptr, nullptr, 0, Entry(kLegacyUsbDisk)};
      EXPECT_EQ(PlatformDeviceFilter(&usb), removed ? TRUE : FALSE);
      BootDevice uefiUsb{nullptr, nullptr, Handle(Kind::UsbDisk), NoBbsIndex, nullptr};
      EXPECT_FALSE(PlatformDeviceFilter(&uefiUsb)) << "the policy is for legacy devices only";
    });
    p_.Reboot();
  };
  // This has to run before the policy object below is created, since afterwards the protocol is
  // present.
  check(false);  // no policy protocol
  sim::components::UsbPolicyProtocol policy(p_, 0);
  // Modes 1 and 3 remove the legacy device while 0 and 2 keep it. Testing both pairs rules out a
  // plain comparison with zero.
  for (auto [mode, removed] : {std::pair<uint8_t, bool>{0, false}, {1, true}, {2, false}, {3, true}}) {
    SCOPED_TRACE(mode);
    // The mode is changed in the record the protocol already exposes, so one policy object serves
    // all four boots.
    policy.Record()[UsbPolicyModeOffset] = mode;
    check(removed);
  }
}

// Without "Setup" the filter takes every UEFI device away, so a first boot
// makes no UEFI option at all.
TEST_F(DeviceClassTest, BootWithoutSetupLosesEveryUefiDevice) {
  DiskFiles stick = {{Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", {1}}})}};
  devices_.AddXhci().AddMassStorage(3, {.backing = GptDisk(stick), .removable = true});
  devices_.AddNic();
  devices_.Install();
  // The boot with Setup is the control: it proves that these devices do yield options, so the
  // empty result further down comes from the missing variable.
  InMachineBoot([&] { RunOptionSteps(); });
  EXPECT_EQ(StoredNames().size(), 2u) << "with Setup: the stick and the network";
  // The order and both options are removed so that the second boot starts with nothing stored.
  // Otherwise the check could not tell options that were never made from options that were
  // deleted.
  p_.Variables().Remove(u"BootOrder", EFI_GLOBAL_VARIABLE);
  for (uint16_t n : {1, 2}) p_.Variables().Remove(BootName(n), EFI_GLOBAL_VARIABLE);
  DeleteSetup();
  p_.Reboot();
  InMachineBoot([&] { RunOptionSteps(); });
  EXPECT_TRUE(StoredNames().empty());
}

}  // namespace
