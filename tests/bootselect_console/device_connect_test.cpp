// DeviceConnectProtocol as other components meet it after the closing step:
// its TPL rule, connection by path and by class, and the network class
// keeping the first controller that came up.
#include "bootselect_console/console_fixture.h"
#include "bootselect_core/bootselect_fixture.h"
#include "sim/core/device_path_util.h"
#include "sim/devices/device_path_nodes.h"
#include "zynboot/bootselect_protocols.h"

namespace console_test {
namespace {

using bootselect_test::FakePciFunction;

class DeviceConnectTest : public ConsoleTest {
 public:
  // Publishes the protocol as the closing step does and hands it out.
  DeviceConnectProtocol *Publish() {
    bootselect::PublishBootCapabilities();
    void *interface = nullptr;
    EXPECT_EQ(p_.BootServices()->LocateProtocol(&DeviceConnectProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    watch_.connects.clear();
    return static_cast<DeviceConnectProtocol *>(interface);
  }
};

DeviceConnectProtocol *dc_ = nullptr;
std::vector<EFI_STATUS> answers_;
void EFIAPI CallFromNotification(EFI_EVENT, void *) {
  answers_.push_back(dc_->ConnectDevicePathOnDemand(dc_, nullptr, TRUE));
  answers_.push_back(dc_->ConnectDeviceClass(dc_, &AllDevicesClassGuid));
}

TEST_F(DeviceConnectTest, PublishedByTheClosingStepWithItsRevision) {
  InBoot([&] {
    DeviceConnectProtocol *dc = Publish();
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->Revision, 0x00010001u);
  });
}

// From a notification at TPL_CALLBACK both members refuse and connect
// nothing; the same calls at TPL_APPLICATION go through.
TEST_F(DeviceConnectTest, RefusedAboveApplicationLevel) {
  machine_.Devices().AddSata().AddDisk(0, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
  answers_.clear();
  InBoot([&] {
    dc_ = Publish();
    EFI_EVENT event = nullptr;
    ASSERT_EQ(p_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CallFromNotification, nullptr, &event),
              EFI_SUCCESS);
    p_.BootServices()->SignalEvent(event);
    EXPECT_TRUE(watch_.connects.empty());
    answers_.push_back(dc_->ConnectDeviceClass(dc_, &AllDevicesClassGuid));
  });
  EXPECT_EQ(answers_, (std::vector<EFI_STATUS>{EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_SUCCESS}));
  EXPECT_NE(HandleAt("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)"), nullptr);
}

// A path is connected from its start one controller at a time, the last one
// as asked; a path nothing answers for, or a malformed one, is refused.
TEST_F(DeviceConnectTest, ConnectDevicePathOnDemandWalksThePath) {
  machine_.Devices().AddSata().AddDisk(0, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
  const sim::dp::Bytes sata = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x17, 0)});
  const sim::dp::Bytes disk = sim::dp::Append(sim::dp::AsPath(sata), sim::devices::nodes::Sata(0));
  const sim::dp::Bytes absent = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x09, 0)});
  sim::dp::Bytes malformed = disk;
  malformed[12 + 6] = 0x06;  // the disk node made one of no known type
  struct Case {
    const char *name;
    const sim::dp::Bytes *path;
    EFI_STATUS status;
    bool diskFound;
  } cases[] = {
      {"whole path", &disk, EFI_SUCCESS, true},
      {"no device at that address", &absent, EFI_NOT_FOUND, false},
      {"malformed", &malformed, EFI_INVALID_PARAMETER, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    InBoot([&] {
      DeviceConnectProtocol *dc = Publish();
      std::vector<uint8_t> copy = *c.path;
      EXPECT_EQ(dc->ConnectDevicePathOnDemand(dc, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy.data()), FALSE),
                c.status);
      EXPECT_EQ(HandleAt("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)") != nullptr, c.diskFound);
    });
    p_.Reboot();
  }
}

// Each class connects its own devices; an unknown class connects nothing.
TEST_F(DeviceConnectTest, ConnectDeviceClassByClass) {
  machine_.Devices().AddDisplay(true);
  machine_.Devices().AddNic();
  machine_.Devices().AddSata().AddDisk(0, {.backing = sim::storage::MakeSparseDisk(1 << 20)});
  const std::string display = "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)";
  const std::string nic = "PciRoot(0x0)/Pci(0x1F,0x6)/MAC(00155D010203,0x1)";
  const std::string disk = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)";
  constexpr EFI_GUID unknown = MakeGuid("0E1D2C3B-4A59-6877-8695-A4B3C2D1E0F9");
  struct Case {
    const char *name;
    const EFI_GUID *guid;
    EFI_STATUS status;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"console", &ConsoleDeviceClassGuid, EFI_SUCCESS, {display}, {nic, disk}},
      {"network", &NetworkDeviceClassGuid, EFI_SUCCESS, {nic}, {display, disk}},
      {"all", &AllDevicesClassGuid, EFI_SUCCESS, {display, nic, disk}, {}},
      {"unknown", &unknown, EFI_NOT_FOUND, {}, {display, nic, disk}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    InBoot([&] {
      EnumeratePci();
      SetGlobal(u"ConOut", sim::dp::Append(sim::dp::AsPath(sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(2, 0)})),
                                           sim::devices::nodes::AcpiAdr(0x80010100)));
      DeviceConnectProtocol *dc = Publish();
      EXPECT_EQ(dc->ConnectDeviceClass(dc, c.guid), c.status);
      for (const auto &path : c.present) EXPECT_NE(HandleAt(path), nullptr) << path;
      for (const auto &path : c.absent) EXPECT_EQ(HandleAt(path), nullptr) << path;
      if (c.guid == &unknown) {
        EXPECT_TRUE(watch_.connects.empty());
      }
    });
    p_.Variables().Remove(u"ConOut", EFI_GLOBAL_VARIABLE);
    p_.Reboot();
  }
}

// A network controller no driver takes answers EFI_NOT_FOUND; the class
// answers with the first controller's result until one succeeds, and a
// success is kept whatever follows.
TEST_F(DeviceConnectTest, NetworkClassKeepsTheFirstSuccess) {
  machine_.Devices().AddNic();
  FakePciFunction dead(0x02);
  const sim::dp::Bytes deadPath = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1E, 0)});
  struct Case {
    const char *name;
    bool deadFirst;
    bool realNic;
    EFI_STATUS status;
  } cases[] = {
      {"dead controller first", true, true, EFI_SUCCESS},
      {"dead controller last", false, true, EFI_SUCCESS},
      {"only the dead controller", true, false, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    InBoot([&] {
      if (c.deadFirst) p_.AddHandle(deadPath, {{EFI_PCI_IO_PROTOCOL_GUID, &dead.protocol}});
      if (c.realNic) EnumeratePci();
      if (!c.deadFirst) p_.AddHandle(deadPath, {{EFI_PCI_IO_PROTOCOL_GUID, &dead.protocol}});
      DeviceConnectProtocol *dc = Publish();
      EXPECT_EQ(dc->ConnectDeviceClass(dc, &NetworkDeviceClassGuid), c.status);
      EXPECT_EQ(watch_.connects.empty(), false);
    });
    p_.Reboot();
  }
}

}  // namespace
}  // namespace console_test
