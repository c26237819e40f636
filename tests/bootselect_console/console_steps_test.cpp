// The console steps: display controllers add-in first, "ConOut"/"ConIn"
// connected only when well formed, the console markers, the connect-all
// step's settle delay and floppy check, and the console variables completed.
#include <cstring>

#include "bootselect_core/bootselect_fixture.h"
#include "bootselect_console/console_fixture.h"
#include "sim/core/device_path_util.h"
#include "sim/devices/device_path_nodes.h"
#include "uefi/protocol/block_io.h"
#include "zynboot/bootselect_protocols.h"
#include "zynboot/platform_data.h"
#include "zynboot/usb_host_data.h"

namespace console_test {
namespace {

using bootselect_test::FakePciFunction;

sim::dp::Bytes PciPath(uint8_t device) { return sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(device, 0)}); }

// Add-in display controllers, also those whose attributes cannot be read,
// come before onboard ones, in handle order within each list; other classes
// are not touched.
TEST_F(ConsoleTest, DisplayControllersAddInFirstThenOnboard) {
  FakePciFunction onboard(0x03, 0x00, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE);
  FakePciFunction addIn(0x03, 0x00, 0);
  FakePciFunction unreadable(0x03, 0x00, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE);
  unreadable.failAttributes = true;
  FakePciFunction network(0x02, 0x00, 0);
  InBoot([&] {
    p_.AddHandle(PciPath(2), {{EFI_PCI_IO_PROTOCOL_GUID, &onboard.protocol}});
    p_.AddHandle(PciPath(3), {{EFI_PCI_IO_PROTOCOL_GUID, &addIn.protocol}});
    p_.AddHandle(PciPath(4), {{EFI_PCI_IO_PROTOCOL_GUID, &network.protocol}});
    p_.AddHandle(PciPath(5), {{EFI_PCI_IO_PROTOCOL_GUID, &unreadable.protocol}});
    bootselect::ConnectDisplayControllers();
  });
  EXPECT_EQ(watch_.ConnectedPaths(), (std::vector<std::string>{"PciRoot(0x0)/Pci(0x3,0x0)", "PciRoot(0x0)/Pci(0x5,0x0)",
                                                               "PciRoot(0x0)/Pci(0x2,0x0)"}));
}

// With the simulated graphics driver: the add-in card's output is the
// first instance of "ConOutDev" because it started first.
TEST_F(ConsoleTest, RealDisplaysStartInThatOrder) {
  machine_.Devices().AddDisplay(true);
  machine_.Devices().AddDisplay(false);
  InBoot([&] {
    EnumeratePci();
    bootselect::ConnectDisplayControllers();
  });
  const auto *conOutDev = Global(u"ConOutDev");
  ASSERT_NE(conOutDev, nullptr);
  EXPECT_EQ(common::host::DevicePathToUtf8(sim::dp::AsPath(conOutDev->data)).value_or(""),
            "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)/AcpiAdr(0x80010100),PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)");
}

// "ConOut" is connected only when it holds a well-formed path; a malformed
// one stays as it is until step 35 copies "ConOutDev" over it.
TEST_F(ConsoleTest, ConOutConnectedOnlyWhenWellFormed) {
  const sim::dp::Bytes display = sim::dp::Append(sim::dp::AsPath(PciPath(2)), sim::devices::nodes::AcpiAdr(0x80010100));
  sim::dp::Bytes unterminated(display.begin(), display.end() - 4);  // no end node
  sim::dp::Bytes badType = display;
  badType[12 + 6] = 0x06;  // the display output node made one of no known type
  struct Case {
    const char *name;
    std::optional<sim::dp::Bytes> conOut;
    bool connects;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"well formed", display, true},
      {"without end node", unterminated, false},
      {"unknown node type after the controller", badType, false},
  };
  machine_.Devices().AddDisplay(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    InBoot([&] {
      EnumeratePci();
      if (c.conOut) SetGlobal(u"ConOut", *c.conOut);
      bootselect::ConnectConOut();
      EXPECT_EQ(HandleAt("PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)") != nullptr, c.connects);
      const auto *stored = Global(u"ConOut");
      if (c.conOut) {
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->data, *c.conOut);  // not rewritten by the connect
      }
      if (!c.connects) {
        // The display comes up some other way; step 35 then replaces the choice.
        bootselect::ConnectDisplayControllers();
        bootselect::CompleteErrorConsoles();
        ASSERT_NE(Global(u"ConOut"), nullptr);
        EXPECT_EQ(Global(u"ConOut")->data, Global(u"ConOutDev")->data);
      }
    });
    p_.Variables().Remove(u"ConOut", EFI_GLOBAL_VARIABLE);
    p_.Reboot();
  }
}

// A marker goes on the image handle, NULL interface, once; the step's
// variable must exist (any size), step 35 installs both regardless.
TEST_F(ConsoleTest, MarkersInstalledOnceWhenTheirDevicesAreKnown) {
  struct Case {
    const char *name;
    bool conOutDev, conInDev;
  } cases[] = {{"neither", false, false}, {"output only", true, false}, {"both", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    InBoot([&] {
      EFI_BOOT_SERVICES *bs = p_.BootServices();
      if (c.conOutDev) SetGlobal(u"ConOutDev", {1}, 0x6);
      if (c.conInDev) SetGlobal(u"ConInDev", {1}, 0x6);
      auto markers = [&](const EFI_GUID &g) { return p_.Protocols().HandlesWith(g); };
      bootselect::MarkConOutDevicesPresent();
      bootselect::MarkConInDevicesPresent();
      EXPECT_EQ(markers(ConsoleOutMarkerGuid).size(), c.conOutDev ? 1u : 0u);
      EXPECT_EQ(markers(ConsoleInMarkerGuid).size(), c.conInDev ? 1u : 0u);
      bootselect::MarkConOutDevicesPresent();
      bootselect::CompleteErrorConsoles();
      for (const EFI_GUID &g : {ConsoleOutMarkerGuid, ConsoleInMarkerGuid}) {
        ASSERT_EQ(markers(g), std::vector<EFI_HANDLE>{image_});
        void *interface = &interface;
        EXPECT_EQ(bs->HandleProtocol(image_, &g, &interface), EFI_SUCCESS);
        EXPECT_EQ(interface, nullptr);
      }
    });
    p_.Reboot();
  }
}

// Another component's marker counts: none is added beside it.
TEST_F(ConsoleTest, MarkerAlreadyPublishedElsewhereIsNotAddedAgain) {
  InBoot([&] {
    EFI_HANDLE other = p_.AddHandle({{ConsoleOutMarkerGuid, nullptr}});
    SetGlobal(u"ConOutDev", {1}, 0x6);
    bootselect::MarkConOutDevicesPresent();
    bootselect::CompleteErrorConsoles();
    EXPECT_EQ(p_.Protocols().HandlesWith(ConsoleOutMarkerGuid), std::vector<EFI_HANDLE>{other});
  });
}

// Step 35: the devices found become the choice; "ErrOutDev" missing is made
// from "ConOutDev" (volatile) and also written as "ErrOut".
TEST_F(ConsoleTest, CompleteErrorConsolesCopiesWhatTheDriversFound) {
  const std::vector<uint8_t> out = PciPath(2), in = PciPath(0x1F), err = PciPath(7);
  struct Case {
    const char *name;
    bool conOutDev, conInDev, errOutDev;
    std::optional<std::vector<uint8_t>> errOut, errOutDevAfter;
  } cases[] = {
      {"all present", true, true, true, err, err},
      {"no ErrOutDev", true, true, false, out, out},
      {"nothing found", false, false, false, std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    InBoot([&] {
      if (c.conOutDev) SetGlobal(u"ConOutDev", out, 0x6);
      if (c.conInDev) SetGlobal(u"ConInDev", in, 0x6);
      if (c.errOutDev) SetGlobal(u"ErrOutDev", err, 0x6);
      bootselect::CompleteErrorConsoles();
    });
    auto value = [&](const char16_t *name) -> std::optional<std::pair<std::vector<uint8_t>, uint32_t>> {
      const auto *v = Global(name);
      if (!v) return std::nullopt;
      return std::make_pair(v->data, v->attributes);
    };
    using Value = std::optional<std::pair<std::vector<uint8_t>, uint32_t>>;
    EXPECT_EQ(value(u"ConOut"), c.conOutDev ? Value({out, 0x7}) : std::nullopt);
    EXPECT_EQ(value(u"ConIn"), c.conInDev ? Value({in, 0x7}) : std::nullopt);
    EXPECT_EQ(value(u"ErrOut"), c.errOut ? Value({*c.errOut, 0x7}) : std::nullopt);
    EXPECT_EQ(value(u"ErrOutDev"), c.errOutDevAfter ? Value({*c.errOutDevAfter, 0x6}) : std::nullopt);
    for (const char16_t *name : {u"ConOut", u"ConIn", u"ErrOut"}) p_.Variables().Remove(name, EFI_GLOBAL_VARIABLE);
    p_.Reboot();
  }
}

}  // namespace
}  // namespace console_test
