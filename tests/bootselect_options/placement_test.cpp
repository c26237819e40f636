// Where options go: the first-boot device-type order, "NewOptionPolicy"
// for the options of newly found loaders, and whole boots that show both.
#include "bootselect/options/new_option_policy.h"
#include "bootselect/options/os_loader_recognition.h"
#include "placement_fixture.h"
#include "sim/storage/el_torito.h"
#include "sim/storage/fat_builder.h"

namespace {

using namespace bootselect;
using namespace options_test;

class PlacementStepsTest : public PlacementTest {
 public:
  // Steps 59 and 69 over the list as the case built it.
  static void OrderByDeviceType() {
    DetectFirstBoot();
    ApplyDeviceTypeOrder();
  }
  static std::vector<uint16_t> NumbersByPriority() {
    BootOptionListSort(CompareByPriority);
    return Numbers();
  }
};

TEST_F(PlacementStepsTest, FirstBootFollowsTheCodesInTheirOrder) {
  InMachineBoot([&] {
    AddOrderFile({0x42, 0x2C});
    Add(1, UnplacedPriority, Kind::UsbDisk, Legacy{2, 0x0C, 0x03});
    Add(2, UnplacedPriority, Kind::SataDisk);
    Add(3, UnplacedPriority, Kind::Network);
    Add(4, UnplacedPriority, Kind::UsbDisk);
    OrderByDeviceType();
    // The UEFI disks in their order, then the legacy USB disk; the network
    // option matched nothing and keeps its unplaced priority.
    EXPECT_EQ(Numbers(), (std::vector<uint16_t>{2, 4, 1, 3}));
    EXPECT_EQ(Priorities(), (std::vector<uint32_t>{0, 0x10001, 0x20002, UnplacedPriority}));
  });
}

// Why a code matches an option or not, one code against one option each.
TEST_F(PlacementStepsTest, CodesMatchByClassBbsTypeConnectionAndPosition) {
  struct Case {
    const char *name;
    uint16_t code;
    Kind kind;
    std::optional<Legacy> legacy;
    bool matches;
  } cases[] = {
      {"UEFI disk on USB is a UEFI hard disk", 0x42, Kind::UsbDisk, {}, true},
      {"UEFI optical", 0x43, Kind::SataCd, {}, true},
      {"UEFI network", 0x44, Kind::Network, {}, true},
      {"UEFI USB device without disk media", 0x45, Kind::UsbClass, {}, true},
      {"a USB disk is not that", 0x45, Kind::UsbDisk, {}, false},
      {"class 0x41 matches nothing", 0x41, Kind::SataDisk, {}, false},
      {"UEFI option without a device", 0x42, Kind::None, {}, false},
      {"the shell", 0x46, Kind::Shell, {}, true},
      {"the shell code only matches the shell", 0x46, Kind::SataDisk, {}, false},
      {"legacy floppy anywhere", 0x00, Kind::None, Legacy{1}, true},
      {"legacy CD at IDE secondary master", 0x12, Kind::IdeCd, Legacy{3}, true},
      {"legacy CD at IDE primary master is another position", 0x10, Kind::IdeCd, Legacy{3}, false},
      {"legacy disk at SATA port 0", 0x24, Kind::SataDisk, Legacy{2}, true},
      {"legacy disk at SATA port 1 is another port", 0x25, Kind::SataDisk, Legacy{2}, false},
      {"legacy disk on USB", 0x2C, Kind::UsbDisk, Legacy{2}, true},
      {"legacy disk on USB is not on NVMe", 0x2D, Kind::UsbDisk, Legacy{2}, false},
      {"legacy CD code for a legacy disk", 0x14, Kind::SataDisk, Legacy{2}, false},
      {"legacy disk without a device path at a SATA port", 0x24, Kind::None, Legacy{2}, false},
      {"legacy network", 0x30, Kind::None, Legacy{6, 0x02, 0}, true},
      {"legacy BEV", 0x38, Kind::None, Legacy{0x80}, true},
      {"legacy type 0xFF", 0xFF, Kind::None, Legacy{0xFF}, true},
      {"a code the table lacks", 0x50, Kind::SataDisk, {}, false},
      {"a code above 0xFF", 0x142, Kind::SataDisk, {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    InMachineBoot([&] {
      AddOrderFile({c.code});
      BootOption *option = Add(1, UnplacedPriority, c.kind, c.legacy);
      Add(2, UnplacedPriority, Kind::None);  // matches no code
      OrderByDeviceType();
      EXPECT_EQ(option->Priority == 0, c.matches);
    });
    p_.Reboot();
  }
}

TEST_F(PlacementStepsTest, GroupHeaderTakesTheFirstCodeOfItsTypeAndRunsShareTheirFirstPlace) {
  InMachineBoot([&] {
    AddOrderFile({0x42, 0x24, 0x43, 0x2C});
    BootOption *header = Add(2, UnplacedPriority, Kind::None, Legacy{2});
    header->IsGroupHeader = TRUE;
    header->BbsEntry = nullptr;
    Add(2, UnplacedPriority, Kind::SataDisk, Legacy{2});
    Add(2, UnplacedPriority, Kind::UsbDisk, Legacy{2});
    Add(1, UnplacedPriority, Kind::SataDisk);
    Add(3, UnplacedPriority, Kind::SataCd);
    OrderByDeviceType();
    // 0x42: the UEFI disk (0). 0x24: the header (1) and its SATA member (2).
    // 0x43: the optical drive (3). 0x2C: the USB member (4); the header,
    // placed already, keeps 1. Each run of one number carries its first
    // record's place in the high half.
    EXPECT_EQ(Numbers(), (std::vector<uint16_t>{1, 2, 2, 3, 2}));
    EXPECT_EQ(Priorities(), (std::vector<uint32_t>{0, 0x10001, 0x10002, 0x30003, 0x40004}));
    EXPECT_TRUE(Records()[1]->IsGroupHeader);
  });
}

TEST_F(PlacementStepsTest, OrderIsLeftAloneWithoutAFirstBootOrAUsableFile) {
  struct Case {
    const char *name;
    bool stored;  // one option came with a priority from Boot####
    std::function<void(PlacementTest &)> file;
  } cases[] = {
      {"not a first boot", true, [](PlacementTest &t) { t.AddOrderFile({0x43}); }},
      {"no file", false, [](PlacementTest &) {}},
      {"a section of another sub-type", false,
       [](PlacementTest &t) { t.AddOrderFile({0x43}, MakeGuid("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0")); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    InMachineBoot([&] {
      c.file(*this);
      Add(1, c.stored ? 256 : UnplacedPriority, Kind::SataDisk);
      Add(2, UnplacedPriority, Kind::SataCd);
      const std::vector<uint32_t> before = Priorities();
      OrderByDeviceType();
      EXPECT_EQ(Priorities(), before);
    });
    p_.Reboot();
  }
}

TEST_F(PlacementStepsTest, TheFirstSectionOfTheRightSubTypeIsUsedAndItsCountIsBounded) {
  InMachineBoot([&] {
    // A volume whose order file holds a section of another sub-type first,
    // then the order: codes 0x43 then 0x42, with a count that claims more
    // codes than follow.
    Bytes data;
    Put16(data, 0x7FFF);
    Put16(data, 0x43);
    Put16(data, 0x42);
    sim::FvSpec spec;
    spec.files.push_back({DeviceTypeOrderFileGuid,
                          EFI_FV_FILETYPE_FREEFORM,
                          {sim::FvSection::FreeformSubtype(MakeGuid("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"),
                                                           Bytes{0x01, 0x00, 0x42, 0x00}),
                           sim::FvSection::FreeformSubtype(DeviceTypeOrderSectionGuid, data)}});
    p_.AddFirmwareVolume(spec);
    Add(1, UnplacedPriority, Kind::SataDisk);
    Add(2, UnplacedPriority, Kind::SataCd);
    OrderByDeviceType();
    EXPECT_EQ(Numbers(), (std::vector<uint16_t>{2, 1}));
  });
}

// New loader options by policy: each case's list is priorities in list
// order, and which of them the loader scan created.
TEST_F(PlacementStepsTest, PolicyPutsNewLoaderOptionsFirstOrLast) {
  struct Case {
    const char *name;
    std::optional<uint8_t> policy;
    std::vector<uint32_t> priorities;
    std::vector<bool> created;
    std::vector<uint32_t> expected;
  } cases[] = {
      {"first", 1, {256, 257, 512, 513}, {false, true, false, true}, {258, 256, 514, 257}},
      {"last", 2, {256, 257, 512, 513, 768}, {false, true, false, true, false}, {256, 769, 512, 770, 768}},
      {"unchanged", 0, {256, 257, 512}, {false, true, false}, {256, 257, 512}},
      {"no policy variable", std::nullopt, {256, 257, 512}, {false, true, false}, {256, 257, 512}},
      {"another value: from 0", 7, {256, 257, 512}, {false, true, false}, {256, 0, 512}},
      // A demoted network option stays behind everything either way.
      {"first, with an unplaced option",
       1,
       {256, UnplacedPriority, 300},
       {false, false, true},
       {257, UnplacedPriority, 256}},
      {"last, with an unplaced option",
       2,
       {256, 300, UnplacedPriority},
       {false, true, false},
       {256, 301, UnplacedPriority}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.policy) {
      SetPolicy(*c.policy);
    } else {
      p_.Variables().Remove(u"NewOptionPolicy", NewOptionPolicyGuid);
    }
    InMachineBoot([&] {
      for (size_t i = 0; i < c.priorities.size(); ++i) {
        BootOption *option = Add(static_cast<uint16_t>(i + 1), c.priorities[i], Kind::SataDisk);
        if (c.created[i]) {
          RegisterNewBootOptionPath(option->FilePath);
        }
      }
      ApplyNewOptionPolicy();
      EXPECT_EQ(Priorities(), c.expected);
      EXPECT_EQ(gOptionsState.NewBootOptionPathCount, 0u);
      EXPECT_EQ(gOptionsState.NewBootOptionPaths, nullptr);
    });
    p_.Reboot();
  }
}

TEST_F(PlacementStepsTest, AnOptionDeletedBeforePlacementIsNotFound) {
  SetPolicy(1);
  InMachineBoot([&] {
    Add(1, 256, Kind::SataDisk);
    BootOption *gone = Add(2, 257, Kind::SataDisk);
    BootOption *kept = Add(3, 258, Kind::SataDisk);
    RegisterNewBootOptionPath(gone->FilePath);
    RegisterNewBootOptionPath(kept->FilePath);
    const EFI_DEVICE_PATH_PROTOCOL *released = gone->FilePath;
    BootOptionRemove(&Options(), gone);
    // Whatever the pool hands out next, even the same address, is not the
    // deleted option.
    BootOption *later = Add(4, 300, Kind::SataDisk);
    for (UINTN i = 0; i < gOptionsState.NewBootOptionPathCount; ++i) {
      EXPECT_NE(gOptionsState.NewBootOptionPaths[i], released) << "a released path stays registered";
    }
    ApplyNewOptionPolicy();
    EXPECT_EQ(Numbers(), (std::vector<uint16_t>{1, 3, 4}));
    EXPECT_EQ(Priorities(), (std::vector<uint32_t>{258, 257, 302}));
    EXPECT_NE(later->Priority, 256u);
  });
}

// Whole option steps on a machine: a USB stick, a network adapter and an
// optical drive, no stored options.
class PlacementBootTest : public PlacementTest {
 public:
  void AddDevices() {
    DiskFiles stick = {{Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", {1}}})}};
    devices_.AddXhci().AddMassStorage(3, {.backing = GptDisk(stick), .removable = true});
    devices_.AddNic();
    sim::storage::FatLayout layout;
    layout.sizeBytes = 2ull << 20;
    layout.bytesPerSector = 2048;
    auto fat = sim::storage::BuildFatVolume(layout, {{u"\\EFI\\BOOT\\BOOTX64.EFI", {2}}}, nullptr);
    ASSERT_TRUE(fat);
    devices_.AddSata().AddAtapi(2,
                                {.backing = sim::storage::MakeMemoryDisk(sim::storage::BuildEfiCdImage(*fat, 40), true),
                                 .blockSize = 2048,
                                 .removable = true,
                                 .model = "DVD-ROM Drive"});
    devices_.Install();
  }
  static constexpr const char16_t *kStick = u"UEFI: USB Flash Drive, Partition 1";
  static constexpr const char16_t *kNetwork = u"UEFI: PXE IPv4 Simulated Gigabit Network Connection";
  static constexpr const char16_t *kDvd = u"UEFI: DVD-ROM Drive";
  // Does the stored option hold Text as UCS-2 anywhere?
  static bool Holds(const sim::StoredVariable *v, std::u16string_view text) {
    std::vector<uint8_t> needle;
    for (char16_t ch : text) Put16(needle, ch);
    return std::search(v->data.begin(), v->data.end(), needle.begin(), needle.end()) != v->data.end();
  }
};

TEST_F(PlacementBootTest, DeviceTypeOrderShapesTheFirstBootAndTheSecondKeepsIt) {
  AddDevices();
  InMachineBoot([&] {
    AddOrderFile({0x42, 0x44, 0x43});
    RunOptionSteps();
  });
  const std::vector<std::u16string> first = StoredNames();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], kStick);
  EXPECT_EQ(first[1], kNetwork);
  EXPECT_EQ(first[2], kDvd);
  // A file that now asks for the opposite is not read again.
  const std::vector<uint16_t> order = StoredOrder();
  p_.Reboot();
  InMachineBoot([&] {
    AddOrderFile({0x43, 0x44, 0x42});
    RunOptionSteps();
  });
  EXPECT_EQ(StoredNames(), first) << "the second boot does not read the file";
  EXPECT_EQ(StoredOrder(), order);
}

TEST_F(PlacementBootTest, WithoutTheFileTheFirstBootFollowsTheClasses) {
  AddDevices();
  InMachineBoot([&] { RunOptionSteps(); });
  const std::vector<std::u16string> names = StoredNames();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], kDvd) << "optical ranks first";
  EXPECT_EQ(names[1], kNetwork);
  EXPECT_EQ(names[2], kStick);
}

// A newly found system's option, registered as the loader scan registers
// its options, goes first or last among the stored options as
// "NewOptionPolicy" says; without a policy it would land by its class.
TEST_F(PlacementBootTest, NewOptionPolicyPlacesANewlyFoundOption) {
  struct Case {
    uint8_t policy;
    const char16_t *found;  // the option found anew on the second boot
    bool first;
  } cases[] = {{1, kStick, true}, {2, kDvd, false}};
  AddDevices();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.policy);
    for (uint16_t n : StoredOrder()) p_.Variables().Remove(BootName(n), EFI_GLOBAL_VARIABLE);
    p_.Variables().Remove(u"BootOrder", EFI_GLOBAL_VARIABLE);
    p_.Variables().Remove(u"NewOptionPolicy", NewOptionPolicyGuid);
    InMachineBoot([&] { RunOptionSteps(); });
    ASSERT_EQ(StoredNames().size(), 3u);
    // The found device's option is gone, as after a reinstall that the
    // firmware sees as a new system.
    Bytes rest;
    for (uint16_t n : StoredOrder()) {
      const sim::StoredVariable *v = Stored(BootName(n));
      if (v != nullptr && Holds(v, c.found)) {
        p_.Variables().Remove(BootName(n), EFI_GLOBAL_VARIABLE);
      } else {
        Put16(rest, n);
      }
    }
    p_.Variables().Preload(u"BootOrder", EFI_GLOBAL_VARIABLE, 0x7, rest);
    SetPolicy(c.policy);
    p_.Reboot();
    InMachineBoot([&] {
      RunOptionSteps([] {
        for (BootOption *o : Records()) {
          if (o->BootOptionNumber == UnnumberedOption) {
            RegisterNewBootOptionPath(o->FilePath);
          }
        }
      });
    });
    const std::vector<std::u16string> names = StoredNames();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(c.first ? names.front() : names.back(), c.found);
    p_.Reboot();
  }
}

}  // namespace
