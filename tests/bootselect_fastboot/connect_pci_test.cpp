// The fast-boot PCI connection: what the skip list, the USB mode, the
// network rule and "PchSetup" leave unconnected, on one machine with a
// function of each kind.
#include "bootselect_fastboot/sequence_fixture.h"
#include "zynboot/chipset_console.h"

namespace fastboot_test {
namespace {

// Each test runs FastBootConnectPci inside InBoot on one simulated machine that the fixture
// constructor builds. The fixture's watch_ records the connects, and the tests look them up by the
// path texts below, so these must match the devices added. Table rows share the machine, policy_
// and the variables, so a row sets its policy fields afresh and ends with a clean-up and a reboot.
constexpr const char *Sata = "PciRoot(0x0)/Pci(0x17,0x0)";
constexpr const char *Nic = "PciRoot(0x0)/Pci(0x1F,0x6)";
constexpr const char *Xhci = "PciRoot(0x0)/Pci(0x14,0x0)";
constexpr const char *Display = "PciRoot(0x0)/Pci(0x2,0x0)";
constexpr const char *Nvme = "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)";
constexpr const char *Reserved = "PciRoot(0x0)/Pci(0x16,0x4)";

class ConnectPciTest : public SequenceTest {
 public:
  ConnectPciTest() {
    devices_.AddSata().AddDisk(0, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
    devices_.AddNic();
    devices_.AddXhci().AddMassStorage(3, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
    devices_.AddDisplay();
    devices_.AddNvme(0x01, 0).AddNamespace(1, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
    // Device 0x16, function 4 is the Pci(0x16,0x4) of Reserved. The table expects it unconnected
    // even with an empty skip list, so the list is not what excludes it.
    sim::devices::PciFunctionSpec reserved;
    reserved.device = 0x16;
    reserved.function = 4;
    reserved.baseClass = 0x07;
    reserved.subClass = 0x80;
    devices_.AddPci(reserved);
    devices_.Install();
  }
  void PlantPchSetup(uint8_t byte49, uint8_t byte90) {
    Bytes pch(PchSetupVariableSize, 0);
    pch[0x49] = byte49;
    pch[0x90] = byte90;
    p_.Variables().Preload(u"PchSetup", PchSetupVariableGuid, 0x7, pch);
  }
};

// 0 = left alone, 1 = connected without children, 2 = connected recursively.
TEST_F(ConnectPciTest, PolicyDecidesWhatIsConnected) {
  struct Case {
    const char *name;
    // Pairs of class and sub-class, where 0xFF covers the whole class. {0x01, 0x08} stops NVMe but
    // not SATA, {0x01, 0xFF} both. In {0x02, 0x00, 0x03} the pair stops the NIC and the lone 0x03
    // is ignored, so the display stays at 2.
    Bytes skipList;
    uint8_t usbMode = 1;
    uint8_t networkRecursive = 1;
    // Both bytes must be 1 to exempt NVMe from a skipped storage class: 1 and 1 give nvme 2 with
    // sata still 0, while 1 and 0 or 2 and 1 leave both at 0.
    uint8_t pch49 = 0, pch90 = 0;
    int sata, nic, xhci, display, nvme;
    UINT64 listSize = 0;  // 0: the list's own size
  } cases[] = {
      {"nothing skipped", {}, 1, 1, 0, 0, 2, 2, 2, 2, 2},
      {"display and any storage skipped", {0x03, 0x00, 0x01, 0xFF}, 1, 1, 0, 0, 0, 2, 2, 0, 0},
      {"a sub-class names only itself", {0x01, 0x08}, 1, 1, 0, 0, 2, 2, 2, 2, 0},
      {"NVMe behind a root port kept", {0x01, 0xFF}, 1, 1, 1, 1, 0, 2, 2, 2, 2},
      {"one PchSetup byte is not enough", {0x01, 0xFF}, 1, 1, 1, 0, 0, 2, 2, 2, 0},
      {"PchSetup bytes must be 1", {0x01, 0xFF}, 1, 1, 2, 1, 0, 2, 2, 2, 0},
      {"no USB", {}, 0, 1, 0, 0, 2, 2, 0, 2, 2},
      {"network without children", {}, 1, 0, 0, 0, 2, 1, 2, 2, 2},
      {"a trailing odd byte is no pair", {0x02, 0x00, 0x03}, 1, 1, 0, 0, 2, 0, 2, 2, 2},
      {"a size no list can have", {0x01, 0xFF}, 1, 1, 0, 0, 2, 2, 2, 2, 2, FastBootSkipClassListLimit + 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes list = c.skipList;
    policy_.SkipClassList = list.empty() ? nullptr : list.data();
    // The oversized row claims more bytes than its two-byte list holds. Such a list counts as no
    // list, so even the storage controllers it names are connected.
    policy_.SkipClassListSize = c.listSize != 0 ? c.listSize : list.size();
    policy_.UsbMode = c.usbMode;
    policy_.ConnectNetworkRecursive = c.networkRecursive;
    if (c.pch49 != 0 || c.pch90 != 0) PlantPchSetup(c.pch49, c.pch90);
    InBoot([&] {
      watch_.connects.clear();
      bootselect::FastBootConnectPci();
    });
    EXPECT_EQ(watch_.ConnectionOf(Sata), c.sata);
    EXPECT_EQ(watch_.ConnectionOf(Nic), c.nic);
    EXPECT_EQ(watch_.ConnectionOf(Xhci), c.xhci);
    EXPECT_EQ(watch_.ConnectionOf(Display), c.display);
    EXPECT_EQ(watch_.ConnectionOf(Nvme), c.nvme);
    EXPECT_EQ(watch_.ConnectionOf(Reserved), 0) << "the platform's own function is never connected";
    // The streamed front() is evaluated only when the expectation fails, so an empty list is not
    // dereferenced.
    EXPECT_TRUE(p_.Misuses().empty()) << p_.Misuses().front();
    // Without this, a row with no PchSetup bytes would run with the previous row's variable.
    p_.Variables().Remove(u"PchSetup", PchSetupVariableGuid);
    machine_.Reboot();
  }
}

TEST_F(ConnectPciTest, ReadsPchSetupReleasesTheSnapshotAndMarksTheConsoles) {
  PlantPchSetup(1, 1);
  Bytes copy;
  bool outMarker = false, inMarker = false, disk = false;
  InBoot([&] {
    ASSERT_NE(State().StepOneHandles, nullptr);
    EXPECT_EQ(bootselect::FastBootConnectPci(), EFI_SUCCESS);
    EXPECT_EQ(State().StepOneHandles, nullptr);
    EXPECT_EQ(State().StepOneHandleCount, 0u);
    ASSERT_NE(State().FastBoot.PchSetup, nullptr);
    // Copied during the boot because the bytes are checked after InBoot has returned.
    copy.assign(State().FastBoot.PchSetup, State().FastBoot.PchSetup + PchSetupVariableSize);
    outMarker = !p_.Protocols().HandlesWith(ConsoleOutMarkerGuid).empty();
    inMarker = !p_.Protocols().HandlesWith(ConsoleInMarkerGuid).empty();
    // Connected through the root bridge's policy, and everything else of
    // the snapshot recursively: the disks below the controllers appear.
    disk = HandleAt(std::string(Sata) + "/Path(3,18,") != nullptr;  // the SATA port's disk
  });
  EXPECT_EQ(copy[0x49], 1);
  EXPECT_EQ(copy[0x90], 1);
  EXPECT_TRUE(outMarker);
  EXPECT_TRUE(inMarker);
  EXPECT_TRUE(disk);
}

}  // namespace
}  // namespace fastboot_test
