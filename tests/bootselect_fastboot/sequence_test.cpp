// The fast-boot sequence as a whole: where it is refused and with which
// status, what runs around it (InFastBoot, the clean-up list), and the
// storage entries that decide which controllers a fast boot starts.
#include <algorithm>

#include "bootselect_fastboot/sequence_fixture.h"
#include "bootselect/options/built_in_shell.h"

namespace fastboot_test {
namespace {

class SequenceRunTest : public SequenceTest {
 public:
  SequenceRunTest() {
    devices_.AddSata().AddDisk(0, {.backing = DiskWith({{u"\\EFI\\os\\loader.efi", loader_}})});
    devices_.Install();
    images_.push_back({loader_, sim::ImageBehaviour::ReturnStatus(EFI_LOAD_ERROR)});
  }
  // The loader's full path, found in a boot of its own.
  Bytes LoaderPath(const std::u16string &file = u"\\EFI\\os\\loader.efi") {
    Bytes path;
    InBoot([&] {
      devices_.ConnectAll();
      path = dp::Append(dp::AsPath(PathAt("/Path(4,1,01")), dp::FilePath(file));
    });
    machine_.Reboot();
    return path;
  }
  // Runs FastBootPath as step 21 would.
  void RunPath() {
    InBoot([] { bootselect::FastBootPath(); });
  }
  Bytes loader_ = Loader(2);
};

TEST_F(SequenceRunTest, RefusedAtTheFirstEntryThatFails) {
  struct Case {
    const char *name;
    std::function<void(SequenceRunTest &)> arrange;
    UINT32 entry;
    EFI_STATUS status;
  } cases[] = {
      {"BootFlow set", [](SequenceRunTest &t) { t.PlantBootFlow(1); }, 1, EFI_UNSUPPORTED},
      {"BootFlow 4", [](SequenceRunTest &t) { t.PlantBootFlow(4); }, 1, EFI_UNSUPPORTED},
      {"no valid record", [](SequenceRunTest &t) { t.policy_.LastBootValid = 0; }, 3, EFI_UNSUPPORTED},
      {"BootOrder unreadable", [](SequenceRunTest &t) { t.policy_.CheckBootOrder = 1; }, 4, EFI_NOT_FOUND},
      {"recorded disk not on PCI",
       [](SequenceRunTest &t) {
         t.policy_.StorageMode = FastBootStorageLastController;
         t.Record(dp::Path({dp::Vendor(1, MakeGuid("0C4D2E1F-5A6B-4C7D-8E9F-A0B1C2D3E4F5")),
                            dp::FilePath(u"\\EFI\\os\\loader.efi")}));
       },
       9, EFI_NOT_FOUND},
      {"loader file gone", [](SequenceRunTest &t) { t.Record(t.LoaderPath(u"\\EFI\\os\\gone.efi")); }, 12,
       EFI_NOT_FOUND},
      {"the loader returns", [](SequenceRunTest &t) { t.Record(t.LoaderPath()); }, 18, EFI_ABORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    calls_.clear();
    RunPath();
    std::vector<Outcome> expected;
    if (c.entry == bootselect::FastBootLaunchEntry)
      expected.push_back({FastBootOutcomeKind::Launching, 18, EFI_SUCCESS});
    expected.push_back(RefusedAt(c.entry, c.status));
    EXPECT_EQ(Outcomes(p_), expected);
    EXPECT_EQ(policy_.InFastBoot, 0);
    const std::vector<Call> launchCalls = {{"BeforeLaunch", TPL_APPLICATION}, {"BeforeStart", TPL_CALLBACK}};
    EXPECT_EQ(calls_, c.entry == bootselect::FastBootLaunchEntry ? launchCalls : std::vector<Call>{});
    EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
    p_.Variables().Remove(BootFlowVariableName, BootFlowVariableGuid);
    policy_ = {};
    policy_.FastBootEnabled = policy_.LastBootValid = policy_.LastBootWasUefi = policy_.DirectLaunch = 1;
    policy_.StorageMode = FastBootStorageNone;
    record_.clear();
    machine_.Reboot();
  }
}

// Without the platform's hook there is no fast boot at all: neither the
// sequence nor its clean-up (which would give the USB stack its byte back).
TEST_F(SequenceRunTest, WithoutTheHookNothingRunsAndWithItInFastBootFramesTheRun) {
  PlantBootFlow(1);
  for (bool hook : {false, true}) {
    SCOPED_TRACE(hook);
    withHook_ = hook;
    uint8_t usbRecord[64] = {};
    policy_.UsbMode = 2;
    watch_.inFastBootSeen.clear();
    InBoot([&] {
      State().FastBoot.UsbPolicyRecord = usbRecord;
      State().FastBoot.SavedUsbPolicyByte = 0x5A;
      watch_.inFastBootSeen.clear();
      bootselect::FastBootPath();
    });
    EXPECT_EQ(usbRecord[FastBootUsbPolicyByte], hook ? 0x5A : 0);
    EXPECT_EQ(Outcomes(p_).empty(), !hook);
    EXPECT_EQ(policy_.InFastBoot, 0);
    // The services the sequence called saw it running.
    EXPECT_EQ(watch_.inFastBootSeen.count(1), hook ? 1u : 0u);
    machine_.Reboot();
  }
}

// The driver's HII package list is there for the sequence and gone after it.
TEST_F(SequenceRunTest, HiiPackagesAreRegisteredForTheSequenceAndRemovedByTheCleanUp) {
  policy_.StorageMode = FastBootStorageLastController;
  Record(dp::Path({dp::Vendor(1, MakeGuid("0C4D2E1F-5A6B-4C7D-8E9F-A0B1C2D3E4F5"))}));
  size_t before = 0, after = 0;
  InBoot([&] {
    before = p_.Hii().Count();
    bootselect::FastBootPath();
    after = p_.Hii().Count();
  });
  const auto registered = std::count_if(p_.Trace().begin(), p_.Trace().end(),
                                        [](const sim::TraceEntry &t) { return t.service == "NewPackageList"; });
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(after, before);
  EXPECT_EQ(State().FastBoot.HiiPackages, nullptr);
}

// The notification goes in before the record is looked at, so a boot that
// had no usable record still makes one at its ReadyToBoot; while another
// component's boot flow holds the machine, nothing is recorded.
TEST_F(SequenceRunTest, TheNormalBootAfterARefusalIsRecordedUnlessBootFlowHoldsTheMachine) {
  const Bytes path = LoaderPath();
  struct Case {
    const char *name;
    uint32_t bootFlow;
    bool recorded;
  } cases[] = {
      {"no valid record", 0, true},
      {"BootFlow set", 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    policy_.LastBootValid = 0;
    if (c.bootFlow != 0) PlantBootFlow(c.bootFlow);
    p_.Variables().Preload(u"Boot0001", EFI_GLOBAL_VARIABLE, 0x7, LoadOption(path));
    p_.Variables().Preload(u"BootOrder", EFI_GLOBAL_VARIABLE, 0x7, Bytes{1, 0});
    InBoot([&] {
      bootselect::FastBootPath();
      p_.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    });
    EXPECT_EQ(p_.Variables().Find(LastBootVariableName, FastBootVariableGuid) != nullptr, c.recorded);
    EXPECT_EQ(p_.Variables().Find(FastBootOptionVariableName, FastBootVariableGuid) != nullptr, c.recorded);
    p_.Variables().Remove(LastBootVariableName, FastBootVariableGuid);
    p_.Variables().Remove(FastBootOptionVariableName, FastBootVariableGuid);
    machine_.Reboot();
  }
}

// ---------------------------------------------------------------- storage
class StorageTest : public SequenceTest {
 public:
  StorageTest() {
    Add(0x17, 0, 0x04);  // RAID
    Add(0x18, 0, 0x06);  // AHCI
    Add(0x1F, 2, 0x01);  // IDE
    Add(0x19, 0, 0x08);  // NVMe
    Add(0x1A, 0, 0x09);  // UFS
    devices_.Install();
  }
  void Add(uint8_t device, uint8_t function, uint8_t subClass) {
    sim::devices::PciFunctionSpec spec;
    spec.device = device;
    spec.function = function;
    spec.baseClass = 0x01;
    spec.subClass = subClass;
    spec.progIf = subClass == 0x08 ? 0x02 : 0x00;
    devices_.AddPci(spec);
  }
  std::vector<int> Connections() {
    std::vector<int> out;
    for (const char *at : {"Pci(0x17,0x0)", "Pci(0x18,0x0)", "Pci(0x1F,0x2)", "Pci(0x19,0x0)", "Pci(0x1A,0x0)"}) {
      out.push_back(watch_.ConnectionOf(std::string("PciRoot(0x0)/") + at));
    }
    return out;
  }
};

// Connections of the RAID, AHCI, IDE, NVMe and UFS functions, in that order.
TEST_F(StorageTest, EachEntryStartsOnlyTheControllersItNames) {
  struct Case {
    const char *name;
    std::function<EFI_STATUS()> entry;
    uint8_t storageMode, nvme, ufs;
    std::vector<int> connected;
  } cases[] = {
      {"all storage", bootselect::FastBootConnectStorage, FastBootStorageAll, 0, 0, {2, 2, 2, 0, 0}},
      {"storage mode 2", bootselect::FastBootConnectStorage, FastBootStorageNone, 0, 0, {0, 0, 0, 0, 0}},
      {"NVMe", bootselect::FastBootConnectNvme, FastBootStorageNone, 1, 0, {0, 0, 0, 2, 0}},
      {"NVMe off", bootselect::FastBootConnectNvme, FastBootStorageNone, 0, 1, {0, 0, 0, 0, 0}},
      {"UFS", bootselect::FastBootConnectUfs, FastBootStorageNone, 0, 1, {0, 0, 0, 0, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    policy_.StorageMode = c.storageMode;
    policy_.ConnectNvme = c.nvme;
    policy_.ConnectUfs = c.ufs;
    EFI_STATUS status = EFI_NOT_STARTED;
    InBoot([&] {
      watch_.connects.clear();
      status = c.entry();
    });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(Connections(), c.connected);
    machine_.Reboot();
  }
}

// StorageMode 0: the controller of the recorded disk decides. A disk behind
// the RAID controller may have array members anywhere, so every IDE, SATA
// and RAID controller is started; an AHCI disk only its own path.
TEST_F(StorageTest, TheLastBootControllerDecidesWhatStorageModeZeroStarts) {
  struct Case {
    const char *name;
    Bytes recorded;
    EFI_STATUS status;
    std::vector<int> connected;
  } cases[] = {
      {"behind RAID", dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0), dp::FilePath(u"\\x")}), EFI_SUCCESS, {2, 2, 2, 0, 0}},
      {"behind AHCI", dp::Path({dp::PciRoot(0), dp::Pci(0x18, 0), dp::FilePath(u"\\x")}), EFI_SUCCESS, {0, 2, 0, 0, 0}},
      {"NVMe", dp::Path({dp::PciRoot(0), dp::Pci(0x19, 0), dp::FilePath(u"\\x")}), EFI_SUCCESS, {0, 0, 0, 0, 0}},
      {"built-in shell", dp::Copy(bootselect::BuiltInShellPath()), EFI_SUCCESS, {0, 0, 0, 0, 0}},
      {"not on PCI", dp::Path({dp::PciRoot(7), dp::Pci(0x18, 0)}), EFI_NOT_FOUND, {0, 0, 0, 0, 0}},
  };
  policy_.StorageMode = FastBootStorageLastController;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Record(c.recorded);
    EFI_STATUS status = EFI_NOT_STARTED;
    InBoot([&] {
      watch_.connects.clear();
      status = bootselect::FastBootConnectStorage();
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Connections(), c.connected);
    machine_.Reboot();
  }
}

}  // namespace
}  // namespace fastboot_test
