// The USB stack's support protocol, EFI_SMM_CONTROL2_PROTOCOL and the xHCI
// register block's capability list, as the boot driver meets them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hw/host/registry.h"
#include "sim/components/smm_control2.h"
#include "sim/components/usb_support_protocol.h"
#include "sim/devices/xhci_registers.h"
#include "sim/platform.h"

namespace {

// Drives three simulated parts through the interface firmware would use and compares the answers
// with what the model recorded. The two protocols are called through their function pointers, with
// calls and misuses read back from the component and the Platform; the USB protocol is installed
// inside a boot. The xHCI register block is read and written by offset, with its capability list
// followed link by link. The register tests share one global registry and reset it before and
// after use.
TEST(SmmControl2, RecordsTriggersAndRefusesAForeignThis) {
  sim::Platform p;
  sim::components::SmmControl2 smm(p);
  EFI_SMM_CONTROL2_PROTOCOL *proto = smm.Protocol();
  UINT8 command = 0x44, data = 1;
  EXPECT_EQ(proto->Trigger(proto, &command, &data, FALSE, 0), EFI_SUCCESS);
  EXPECT_EQ(proto->Trigger(proto, nullptr, nullptr, FALSE, 0), EFI_SUCCESS);
  ASSERT_EQ(smm.Triggers().size(), 2u);
  EXPECT_EQ(smm.Triggers()[0].command, 0x44);
  EXPECT_EQ(smm.Triggers()[0].data, 1);
  // A trigger without a command is recorded as -1, which no byte value from 0 to 255 can be
  // mistaken for.
  EXPECT_EQ(smm.Triggers()[1].command, -1);
  EXPECT_TRUE(p.Misuses().empty());
  // The copy carries the same function pointer, so the call reaches the real code while This
  // points at an unrelated byte.
  EFI_SMM_CONTROL2_PROTOCOL copy = *proto;
  EXPECT_EQ(copy.Trigger(reinterpret_cast<EFI_SMM_CONTROL2_PROTOCOL *>(&command), &command, &data, FALSE, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.Misuses().size(), 1u);
  // The refused call counts as a misuse and adds no trigger.
  EXPECT_EQ(smm.Triggers().size(), 2u);
}

TEST(UsbSupportProtocol, GlobalDataAtTheStacksOffsetsAndServiceSlotsAbsent) {
  sim::Platform p;
  sim::components::UsbSupportProtocol usb(
      p, {.flags = 0x00A00000, .options = 0x40C, .smmAvailable = 0, .smiCommand = 0x5A, .memoryPolicy = 0x10});
  p.RunBoot([&] { usb.Install(); });
  const uint8_t *g = static_cast<const uint8_t *>(usb.Interface()->GlobalData);
  ASSERT_EQ(g, usb.GlobalData());
  uint32_t flags, options;
  std::memcpy(&flags, g + 0x000, 4);
  // Offset 0x6C9 isn't a multiple of 4, so memcpy is used instead of reading through a misaligned
  // pointer.
  std::memcpy(&options, g + 0x6C9, 4);
  EXPECT_EQ(flags, 0x00A00000u);
  EXPECT_EQ(options, 0x40Cu);
  EXPECT_EQ(g[0x6CF], 0);
  EXPECT_EQ(g[0x71A], 0x5A);
  EXPECT_EQ(g[0x921], 0x10);
  uint8_t *table;
  // The global data holds a pointer to the table, and the table's first eight bytes hold the
  // pointer to the request, so both steps must lead to the component's own objects.
  std::memcpy(&table, g + 0x6A1, 8);
  EXPECT_EQ(table, usb.Table());
  uint8_t *request;
  std::memcpy(&request, table, 8);
  EXPECT_EQ(request, usb.SmmRequest());
  // Slots the boot driver never calls answer as a stack without them would.
  using Service = EFI_STATUS(EFIAPI *)();
  EXPECT_EQ(reinterpret_cast<Service>(usb.Interface()->Slots10To20[0])(), EFI_UNSUPPORTED);
}

// The record of slot 0x08 carries the configured bytes 0, 1 and 3 and
// nothing else; slot 0x28 counts; slot 0x68 counts, fills (refusing a
// buffer too small for the list) and replaces its list; a new boot starts
// from the configured list again.
TEST(UsbSupportProtocol, RecordServiceAndDeviceListAnswerAsTheStack) {
  sim::Platform p;
  sim::components::UsbStackSettings settings;
  settings.recordBytes = {0x01, 0x02, 0x04};
  std::array<uint8_t, UsbDeviceListEntrySize> a{}, b{};
  a.fill(0xA1);
  b.fill(0xB2);
  settings.deviceEntries = {a, b};
  sim::components::UsbSupportProtocol usb(p, settings);
  p.RunBoot([&] {
    usb.Install();
    UsbSupportProtocol *i = usb.Interface();
    UsbStackRecord record;
    // The fill makes untouched bytes visible: bytes 2 and 4 must come back as 0, not 0xEE.
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(i->Slot08Record(&record), EFI_SUCCESS);
    // The three configured values land in bytes 0, 1 and 3, giving 1, 2, 0, 4, 0.
    EXPECT_EQ((std::vector<uint8_t>(record.Bytes, record.Bytes + 5)), (std::vector<uint8_t>{1, 2, 0, 4, 0}));
    EXPECT_EQ(i->Slot28Service(), EFI_SUCCESS);
    EXPECT_EQ(i->Slot28Service(), EFI_SUCCESS);
    EXPECT_EQ(usb.ServiceCalls(), 2u);

    UINT8 count = 0;
    // Without a buffer the call only reports how many entries there are.
    EXPECT_EQ(i->Slot68DeviceList(nullptr, &count, TRUE), EFI_SUCCESS);
    EXPECT_EQ(count, 2);
    std::vector<uint8_t> buffer(3 * UsbDeviceListEntrySize, 0);
    // Holds the buffer's capacity in entries on the way in and the list's length on the way out.
    // With room for 1 the call fails, reports 2 and leaves the buffer as it was.
    UINT8 room = 1;
    EXPECT_EQ(i->Slot68DeviceList(buffer.data(), &room, TRUE), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, 2);
    EXPECT_EQ(buffer[0], 0);
    room = 3;
    EXPECT_EQ(i->Slot68DeviceList(buffer.data(), &room, TRUE), EFI_SUCCESS);
    EXPECT_EQ(room, 2);
    EXPECT_EQ(buffer[UsbDeviceListEntrySize - 1], 0xA1);
    EXPECT_EQ(buffer[UsbDeviceListEntrySize], 0xB2);
    // Capacity 3 but two entries: the third place keeps its zero, so only real entries are
    // written.
    EXPECT_EQ(buffer[2 * UsbDeviceListEntrySize], 0);
    UINT8 one = 1;
    // FALSE turns the call into a replacement. It is given the second entry of the buffer, so the
    // list shrinks to b alone.
    EXPECT_EQ(i->Slot68DeviceList(buffer.data() + UsbDeviceListEntrySize, &one, FALSE), EFI_SUCCESS);
    ASSERT_EQ(usb.DeviceEntries().size(), 1u);
    EXPECT_EQ(usb.DeviceEntries()[0], b);
    EXPECT_EQ(i->Slot68DeviceList(nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
    using Kind = sim::components::UsbSupportProtocol::DeviceListCall::Kind;
    std::vector<Kind> kinds;
    for (const auto &c : usb.DeviceListCalls()) kinds.push_back(c.kind);
    // The failed fill is recorded too, and the call without a count is recorded as Count although
    // it was refused.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Count, Kind::Fill, Kind::Fill, Kind::Set, Kind::Count}));
  });
  EXPECT_EQ(p.Misuses().size(), 1u);  // the call without a count
  p.Reboot();
  // The protocol is installed again for the new boot; the checks then see the two configured
  // entries and a zero call count, not what the first boot left.
  p.RunBoot([&] { usb.Install(); });
  EXPECT_EQ(usb.DeviceEntries().size(), 2u);
  EXPECT_EQ(usb.ServiceCalls(), 0u);
}

TEST(XhciRegisters, ConfiguredCapabilityListIsLinkedInOrder) {
  // The registry is a single shared instance, so anything left by another test has to go before
  // this device is created.
  hw::host::Registry::Instance().Reset();
  using K = sim::devices::XhciCapability::Kind;
  sim::devices::XhciRegisters regs(
      0xF7F00000,
      {.capLength = 0x40,
       .pageSize = 0x4,
       .capabilities = {{K::Protocol, 2, 0, 1, 2}, {K::Debug}, {K::LegacySupport}, {K::Protocol, 3, 0x20, 3, 2}}});
  EXPECT_EQ(regs.Read(0x00, 1), 0x40u);
  EXPECT_EQ(regs.Read(0x40 + 0x08, 4), 0x4u);  // PAGESIZE right after CAPLENGTH
  // The upper 16 bits give the list's start in 4-byte units: 0x140 * 4 = 0x500.
  uint32_t at = static_cast<uint32_t>(regs.Read(0x10, 4) >> 16) * 4;
  std::vector<uint32_t> ids;
  // The limit of 8 ends the walk even if a wrong link makes the list circular.
  while (at != 0 && ids.size() < 8) {
    uint32_t header = static_cast<uint32_t>(regs.Read(at, 4));
    ids.push_back(header & 0xFF);
    // The link in bits 8 to 15 is relative to the current capability and counts 4-byte units; zero
    // marks the last one.
    at = (header >> 8 & 0xFF) ? at + 4 * (header >> 8 & 0xFF) : 0;
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 10, 1, 2}));
  // The list starts at 0x500, the first protocol entry takes 0x10 bytes and the debug entry 0x40,
  // so legacy support is at 0x550.
  ASSERT_EQ(regs.LegacySupportOffset(), 0x500u + 0x10 + 0x40);
  // Only the semaphores and USBLEGCTLSTS take writes; the other capabilities are read-only.
  regs.Write(0x500, 4, 0);
  EXPECT_EQ(regs.Read(0x500, 4) & 0xFF, 2u);
  regs.Write(regs.LegacySupportOffset(), 4, 0);
  EXPECT_EQ(regs.Read(regs.LegacySupportOffset(), 4) & 0xFFFF, 0x0401u);  // ID 1, next 0x10 bytes on
  regs.Write(regs.LegacySupportOffset() + 4, 4, 0);
  EXPECT_EQ(regs.Read(regs.LegacySupportOffset() + 4, 4), 0u);
  hw::host::Registry::Instance().Reset();
}

// The model's power-on registers are qemu-xhci's, as firmware read them
// inside QEMU (the file the firmware run checks against QEMU itself).
TEST(XhciRegisters, DefaultsAreWhatQemuXhciReports) {
  hw::host::Registry::Instance().Reset();
  sim::devices::XhciRegisters regs(0xF7F00000, {});
  std::ifstream file(ZYN_SOURCE_DIR "/tests/firmware/qemu-xhci-registers.txt");
  ASSERT_TRUE(file) << "tests/firmware/qemu-xhci-registers.txt";
  std::string line;
  int compared = 0;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string where, offset, value;
    // Lines with fewer than three fields, or whose first word isn't mmio, are skipped.
    if (!(fields >> where >> offset >> value) || where != "mmio") continue;
    const uint64_t at = std::stoull(offset, nullptr, 16);
    EXPECT_EQ(regs.Read(at, 4), std::stoull(value, nullptr, 16)) << line;
    ++compared;
  }
  // Without this check a file holding no mmio lines would let the test pass with nothing compared.
  EXPECT_GT(compared, 0);
  hw::host::Registry::Instance().Reset();
}

}  // namespace
