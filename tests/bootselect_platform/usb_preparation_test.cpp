// Step 12 on a machine with modelled xHCI and EHCI controllers, the USB
// stack's support protocol with its raw global data, the PI PCD tokens, the
// IOMMU protocol and EFI_SMM_CONTROL2_PROTOCOL.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootselect/core/boot_flow.h"
#include "hw/host/registry.h"
#include "sim/components/iommu_protocol.h"
#include "sim/components/smm_control2.h"
#include "sim/components/usb_support_protocol.h"
#include "sim/devices/devices.h"
#include "sim/platform.h"
#include "uefi/protocol/pci_io.h"
#include "zynboot/usb_host_data.h"

// The real driver entry point, declared by hand because RunStep calls it directly as a C function
// instead of loading an image.
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using sim::components::UsbStackSettings;
using sim::devices::PciFunctionSpec;
using sim::devices::XhciCapability;

// The flag that lets EHCI controllers be taken, with neither sharing flag set. A test that wants
// shared allocation or mapping ORs the extra flag onto it.
constexpr uint32_t kNotShared = usb_global::FlagEhciPrepared;
// The BIOS-owned (bit 16) and OS-owned (bit 24) semaphores of the xHCI legacy support capability.
// Both must read zero once a controller has been released.
constexpr uint32_t kBothSemaphores = (1u << 16) | (1u << 24);

// Values for the two PCD tokens. An empty optional ends up in the database as false or 0, so
// RunStep cannot tell an unset token from one set to that value.
struct Pcd {
  std::optional<bool> mapThroughIommu = std::nullopt;
  std::optional<uint32_t> pageBudget = std::nullopt;
};

// Shared fixture. A test describes the machine through Devices() and Xhci(), calls RunStep once
// per boot, and then reads the results from the component models, the controllers' registers and
// the platform trace.
class UsbPreparationTest : public ::testing::Test {
 protected:
  // The registry is a process-wide singleton, so whatever an earlier test left in it has to go
  // before this test builds its machine.
  void SetUp() override { hw::host::Registry::Instance().Reset(); }
  // The device models are destroyed before the registry is emptied. One test also calls this by
  // hand between two machines, so it has to work more than once on the same fixture.
  void TearDown() override {
    devices_.reset();
    hw::host::Registry::Instance().Reset();
  }

  // Built on first use and then kept, so a second RunStep in the same test boots the same machine
  // again.
  sim::devices::Devices &Devices() {
    if (!devices_) devices_ = std::make_unique<sim::devices::Devices>(p_);
    return *devices_;
  }
  // Adds one xHCI at the next device number, starting from 0x14, function 0. The returned
  // reference lets a test adjust BARs or inject faults, which has to happen before RunStep
  // installs the devices.
  PciFunctionSpec &Xhci(sim::devices::XhciParameters parameters = {}) {
    PciFunctionSpec &s = *Devices().AddXhci(static_cast<uint8_t>(0x14 + xhcis_++), 0).spec;
    s.xhci = std::move(parameters);
    return s;
  }

  // One boot: bootselect's entry, the root bridge connected as step 7 does,
  // the platform components, then step 12.
  void RunStep(UsbStackSettings settings, Pcd pcd = {}, bool iommu = false, bool smmControl = true,
               bool usbSupport = true) {
    // New component models on every call, so trigger counts and the stack's global data start
    // afresh for each boot. The device models, in contrast, are carried over.
    usb_ = std::make_unique<sim::components::UsbSupportProtocol>(p_, settings);
    smm_ = std::make_unique<sim::components::SmmControl2>(p_);
    iommu_ = std::make_unique<sim::components::IommuProtocol>(p_);
    // The platform's PCD database defines both tokens.
    p_.Pcd().SetBool(UsbMapThroughIommuPcdToken, pcd.mapThroughIommu.value_or(false), &UsbPcdTokenSpaceGuid);
    // A budget of 0 is what the step sees when the test gives none; with the sharing flag it then
    // has to size the allocation from the controllers themselves.
    p_.Pcd().Set32(XhciPageBudgetPcdToken, pcd.pageBudget.value_or(0), &UsbPcdTokenSpaceGuid);
    Devices().Install();
    // An ASSERT inside the lambda leaves just the lambda, and one in RunStep leaves just RunStep.
    // In both cases the test body goes on, so later failures may follow from the first one
    // reported here.
    sim::BootEnd end = p_.RunBoot([&] {
      EFI_HANDLE image = p_.CreateDriverImage(u"bootselect");
      ASSERT_EQ(BootSelectEntryPoint(image, p_.SystemTable()), EFI_SUCCESS);
      p_.BootServices()->ConnectController(Devices().RootBridge(), nullptr, nullptr, FALSE);
      if (usbSupport) usb_->Install();
      if (smmControl) smm_->Install();
      if (iommu) iommu_->Install();
      // Marks the trace right before step 12, so that Allocations() and AllocatedAt() leave out
      // whatever the entry point and the bus connection allocated.
      traceStart_ = p_.Trace().size();
      bootselect::PrepareUsbControllers();
    });
    ASSERT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
    // Any misuse the platform model recorded during the boot fails the test, even if all of the
    // test's own expectations hold.
    for (const auto &m : p_.Misuses()) ADD_FAILURE() << m;
  }

  // The PCI I/O of the USB host controller with this programming interface,
  // in handle order.
  std::vector<std::pair<EFI_HANDLE, EFI_PCI_IO_PROTOCOL *>> Controllers(uint8_t progIf) {
    // Returns handles together with their protocol because the tests need both: the handle to look
    // up the published record, the protocol to read registers.
    std::vector<std::pair<EFI_HANDLE, EFI_PCI_IO_PROTOCOL *>> out;
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
      auto *io = static_cast<EFI_PCI_IO_PROTOCOL *>(p_.Protocols().Find(h, EFI_PCI_IO_PROTOCOL_GUID));
      uint8_t cc[3] = {};
      // Reads the three class code bytes, which PCI stores lowest first: programming interface,
      // subclass, base class. 0x0C with 0x03 is a USB host controller; the callers pass 0x30 for
      // xHCI and 0x20 for EHCI.
      io->Pci.Read(io, EfiPciIoWidthUint8, 0x09, 3, cc);
      if (cc[2] == 0x0C && cc[1] == 0x03 && cc[0] == progIf) out.emplace_back(h, io);
    }
    return out;
  }
  // Reads a register through BAR 0. A failed read is reported but still returns a value, 0 unless
  // the call wrote something, so a check for cleared bits could pass beside that failure.
  static uint32_t Read32(EFI_PCI_IO_PROTOCOL *io, uint64_t offset) {
    uint32_t v = 0;
    EXPECT_EQ(io->Mem.Read(io, EfiPciIoWidthUint32, 0, offset, 1, &v), EFI_SUCCESS);
    return v;
  }
  // Null when the handle carries no memory record, which is how the tests recognise a controller
  // that was not published.
  const XhciMemoryRecord *Published(EFI_HANDLE h) {
    return static_cast<const XhciMemoryRecord *>(p_.Protocols().Find(h, XhciMemoryProtocolGuid));
  }
  // The step's PCI I/O allocations as text, in call order, with the address cut off so that they
  // can be compared literally. A detail without an address is kept whole, and an error status adds
  // " failed".
  std::vector<std::string> Allocations() {
    std::vector<std::string> out;
    for (size_t i = traceStart_; i < p_.Trace().size(); ++i)
      if (p_.Trace()[i].service == "PciIo.AllocateBuffer") {
        const std::string &d = p_.Trace()[i].detail;
        out.push_back(d.substr(0, d.find(" at 0x")) + (EFI_ERROR(p_.Trace()[i].status) ? " failed" : ""));
      }
    return out;
  }
  // Where the successful allocations landed.
  std::vector<uint64_t> AllocatedAt() {
    // Parses the hexadecimal digits after " at 0x"; the 6 skips exactly those characters. Entries
    // without an address are passed over, so the indexes need not match those of Allocations().
    std::vector<uint64_t> out;
    for (size_t i = traceStart_; i < p_.Trace().size(); ++i) {
      const std::string &d = p_.Trace()[i].detail;
      if (p_.Trace()[i].service == "PciIo.AllocateBuffer" && d.find(" at 0x") != std::string::npos)
        out.push_back(std::stoull(d.substr(d.find(" at 0x") + 6), nullptr, 16));
    }
    return out;
  }
  // True once the event group that tells the USB stack preparation is over has been signalled,
  // however often that happened.
  bool Signalled() {
    for (const EFI_GUID &g : p_.SignalledGroups())
      if (g == UsbPreparedEventGroupGuid) return true;
    return false;
  }

  // Declared first and therefore destroyed last, because the device and component models below are
  // all constructed on this platform.
  sim::Platform p_;
  std::unique_ptr<sim::devices::Devices> devices_;
  std::unique_ptr<sim::components::UsbSupportProtocol> usb_;
  std::unique_ptr<sim::components::SmmControl2> smm_;
  std::unique_ptr<sim::components::IommuProtocol> iommu_;
  // Index into the platform trace where the latest step 12 began; set inside RunStep.
  size_t traceStart_ = 0;
  // Number of controllers added by Xhci(), which gives the next device number. A test that
  // rebuilds its machine has to set it back to 0.
  int xhcis_ = 0;
};

// A board's controller: the BIOS owns it through the legacy support
// capability (qemu-xhci has none).
std::vector<XhciCapability> BoardCapabilities() {
  using K = XhciCapability::Kind;
  // Protocol entries give major version, minor version, first port and port count: USB 2.0 on
  // ports 1 to 4, USB 3.0 on ports 5 to 8. Legacy support comes first, so it sits at the start of
  // the list, at 0x500.
  return {{K::LegacySupport}, {K::Protocol, 2, 0, 1, 4}, {K::Protocol, 3, 0, 5, 4}};
}

// The controller of the worked example: 32 slots, 32-byte contexts, 4 KB pages and 4 scratchpad
// buffers. The literal offsets in the test that uses it depend on all four values.
sim::devices::XhciParameters Worked() {
  return {.maxSlots = 32,
          .maxScratchpadBuffers = 4,
          .contextSize64 = false,
          .pageSize = 1,
          .capabilities = BoardCapabilities()};
}

TEST_F(UsbPreparationTest, WorkedExampleLaysOutTheBlockAndReleasesTheController) {
  Xhci(Worked());
  RunStep({.flags = kNotShared});
  ASSERT_EQ(usb_->XhciCount(), 1u);
  auto records = usb_->XhciRecords();
  ASSERT_EQ(records.size(), 1u);
  const XhciControllerRecord *r = records[0];
  ASSERT_NE(r, nullptr);
  // 279 pages of contexts and per-slot data, up to 0x117000, then 1 page for the scratchpad array
  // and 4 pages for the buffers: 279 + 1 + 4 = 284.
  EXPECT_EQ(r->Pages, 284u);
  EXPECT_EQ(r->ContextSize, 32);
  EXPECT_EQ(r->PageSize, 1u);
  EXPECT_EQ(r->CapLength, 0x40);
  EXPECT_EQ(r->HciVersion, 0x0100);
  EXPECT_EQ(r->VendorId, 0x8086);
  EXPECT_EQ(r->DeviceId, 0x7AE0);
  EXPECT_EQ(r->SerialBusRelease, 0x30);
  // The operational registers start at the BAR address plus the capability length, here 0xF7F00000
  // + 0x40.
  EXPECT_EQ(r->OperationalBase, 0xF7F00000u + 0x40);
  EXPECT_EQ(r->OriginalAttributes, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE);
  ASSERT_NE(r->Memory, 0u);
  EXPECT_EQ(r->Memory % 4096, 0u);
  // Checks the last byte of the block, not its start, so a block that begins below 4 GB but
  // crosses the limit would fail.
  EXPECT_LE(r->Memory + r->Pages * 4096 - 1, 0xFFFFFFFFull);
  EXPECT_EQ(r->DeviceAddress, r->Memory);
  // Without the mapped flag no PCI I/O mapping is made, and the device address is simply the
  // memory address.
  EXPECT_EQ(r->Mapping, 0u);
  // The array takes the first whole page after the context data: 279 * 4096 = 0x117000. The
  // buffers follow one page later, one page apart.
  EXPECT_EQ(r->ScratchpadArray, r->Memory + 0x117000);
  const auto *array = reinterpret_cast<const uint64_t *>(r->ScratchpadArray);
  EXPECT_EQ(array[0], r->DeviceAddress + 0x118000);
  EXPECT_EQ(array[1], r->DeviceAddress + 0x119000);
  EXPECT_EQ(array[2], r->DeviceAddress + 0x11A000);
  EXPECT_EQ(array[3], r->DeviceAddress + 0x11B000);
  // Entry 0 of the xHCI device context base address array is reserved for the scratchpad array
  // pointer. It has to hold the address the device sees, not the CPU's one.
  EXPECT_EQ(*reinterpret_cast<const uint64_t *>(r->Memory), r->DeviceAddress + 0x117000);
  EXPECT_EQ(r->CommandArea, r->Memory + 0x940);
  EXPECT_EQ(r->DeviceContextArea, r->Memory + 0x6400);
  // The per-slot areas follow each other: 1024 bytes for each slot here, then 32768 for each slot,
  // which makes the 33792 used for the next offset.
  EXPECT_EQ(r->SlotArea, r->Memory + 0x6400 + 32 * 1024);
  EXPECT_EQ(r->ContextArea, r->Memory + 0x6400 + 32 * 33792);
  // Type 6 is EfiRuntimeServicesData and type 4, in later cases, EfiBootServicesData. The limit
  // shows that memory below 4 GB was asked for first.
  EXPECT_EQ(Allocations(), (std::vector<std::string>{"284 pages of type 6 below 0xFFFFFFFF"}));

  auto [handle, io] = Controllers(0x30).at(0);
  EXPECT_EQ(r->Controller, handle);
  const XhciMemoryRecord *published = Published(handle);
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->Address, r->Memory);
  EXPECT_EQ(published->Pages, 284u);
  // The small published record lives in boot services memory, although the block it describes is
  // runtime memory.
  EXPECT_EQ(p_.Memory().PoolType(published), EfiBootServicesData);
  // Released from the firmware: no semaphore, no SMI enables.
  ASSERT_EQ(r->LegacySupportOffset, 0x500u);
  EXPECT_EQ(Read32(io, 0x500) & kBothSemaphores, 0u);
  // Bits 0 and 13 of the control and status register are the USB SMI enable and the SMI enable for
  // OS ownership changes.
  EXPECT_EQ(Read32(io, 0x504) & ((1u << 0) | (1u << 13)), 0u);
  // The mask covers bits 4, 13, 14 and 15. The expected 0xC010 is the same set without bit 13,
  // which shows that the register is modified, not overwritten.
  EXPECT_EQ(Read32(io, 0x504) & 0xE010, 0xC010u);  // the other bits stay
  // Enabled: memory and bus master.
  uint16_t command = 0;
  io->Pci.Read(io, EfiPciIoWidthUint16, 0x04, 1, &command);
  EXPECT_EQ(command & 0x6, 0x6);

  ASSERT_EQ(smm_->Triggers().size(), 1u);
  EXPECT_EQ(smm_->Triggers()[0].command, 0xB2);
  EXPECT_EQ(smm_->Triggers()[0].data, 1);
  EXPECT_FALSE(smm_->Triggers()[0].periodic);
  // The exact request bytes the SMM side finds. They are compared as a whole, so a shifted field
  // would show.
  const uint8_t expected[UsbSmmRequestBytes] = {0x36, 0, 0, 2};
  EXPECT_EQ(std::memcmp(usb_->SmmRequest(), expected, sizeof expected), 0);
  EXPECT_TRUE(Signalled());
}

// One controller shape with the layout it must lead to. Offsets count from the start of the block;
// firstBuffer is measured from the device address, arrayOffset from the memory address.
struct SizingCase {
  const char *name;
  uint8_t slots;
  bool context64;
  uint16_t scratchpads;
  uint32_t pageSize;
  uint64_t pages;
  uint64_t arrayOffset;  // 0: no array
  uint64_t firstBuffer;
};

class XhciSizing : public UsbPreparationTest, public ::testing::WithParamInterface<SizingCase> {};

TEST_P(XhciSizing, PagesArrayAndBuffers) {
  const SizingCase &c = GetParam();
  Xhci({.maxSlots = c.slots,
        .maxScratchpadBuffers = c.scratchpads,
        .contextSize64 = c.context64,
        .pageSize = c.pageSize});
  RunStep({.flags = kNotShared});
  const XhciControllerRecord *r = usb_->XhciRecords().at(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Pages, c.pages);
  EXPECT_EQ(r->ContextSize, c.context64 ? 64 : 32);
  // Without scratchpad buffers there is no array, and entry 0 of the base address array has to
  // stay zero so that the controller is not pointed at anything.
  if (c.arrayOffset == 0) {
    EXPECT_EQ(r->ScratchpadArray, 0u);
    EXPECT_EQ(*reinterpret_cast<const uint64_t *>(r->Memory), 0u);
    return;
  }
  EXPECT_EQ(r->ScratchpadArray - r->Memory, c.arrayOffset);
  const auto *array = reinterpret_cast<const uint64_t *>(r->ScratchpadArray);
  EXPECT_EQ(array[0] - r->DeviceAddress, c.firstBuffer);
  // A controller page is pageSize units of 4096 bytes, so buffers lie that far apart: with
  // pageSize 2 the stride is 8192.
  const uint64_t stride = uint64_t{c.pageSize} * 4096;
  for (uint16_t i = 1; i < c.scratchpads; ++i) EXPECT_EQ(array[i] - array[i - 1], stride) << i;
  // The last buffer ends the block.
  EXPECT_EQ(array[c.scratchpads - 1] - r->DeviceAddress + stride, c.pages * 4096);
}

// Pages are written as buffers + array + contexts. In Largest, 0x6400 + 255 * 35840 = 0x8BD800
// rounds up to 2238 pages (0x8BE000); 1023 pointers of 8 bytes need 2 pages, so the buffers start
// at 0x8C0000; 1023 buffers of 4 pages add 4092. One more pointer than 512 likewise costs a second
// array page.
INSTANTIATE_TEST_SUITE_P(
    Cases, XhciSizing,
    ::testing::Values(SizingCase{"Worked", 32, false, 4, 1, 284, 0x117000, 0x118000},
                      // 33 buffers: the high field (1) and the low field (1) both count.
                      SizingCase{"HighAndLowCount", 1, false, 33, 2, 66 + 1 + 15, 0xF000, 0x10000},
                      // L lands exactly on a page boundary: no extra page.
                      SizingCase{"ContextsEndOnAPage", 1, true, 0, 1, 15, 0, 0},
                      SizingCase{"ArrayFillsOnePage", 0, false, 512, 1, 512 + 1 + 7, 0x7000, 0x8000},
                      SizingCase{"ArrayNeedsASecondPage", 0, false, 513, 1, 513 + 2 + 7, 0x7000, 0x9000},
                      SizingCase{"Largest", 255, true, 1023, 4, 4092 + 2 + 2238, 0x8BE000, 0x8C0000}),
    [](const auto &info) { return std::string(info.param.name); });

// A PAGESIZE register with no bit or with two bits set gives no page size;
// that controller is left out and the next one is still prepared.
TEST_F(UsbPreparationTest, ImpossiblePageSizeLeavesThatControllerUnprepared) {
  // Each round builds a new machine by hand: the old devices and registry entries go, numbering
  // restarts and the platform reboots. Without this the second round would still have the first
  // round's controllers.
  for (uint32_t bad : {0u, 3u}) {
    SCOPED_TRACE(bad);
    TearDown();
    devices_.reset();
    xhcis_ = 0;
    p_.Reboot();
    Xhci({.maxSlots = 2, .pageSize = bad});
    Xhci({.maxSlots = 2, .pageSize = 2});
    RunStep({.flags = kNotShared});
    auto records = usb_->XhciRecords();
    ASSERT_EQ(records.size(), 2u);
    // The skipped controller keeps its place in the table as a null record, so the index of the
    // next controller does not move. Code that walks the records has to allow for null entries.
    EXPECT_EQ(records[0], nullptr);
    ASSERT_NE(records[1], nullptr);
    EXPECT_EQ(records[1]->PageSize, 2u);
    EXPECT_EQ(Published(Controllers(0x30)[0].first), nullptr);
    EXPECT_NE(Published(Controllers(0x30)[1].first), nullptr);
  }
}

TEST_F(UsbPreparationTest, SharedBudgetEqualToTheSumLeavesTheLastControllerWithoutMemory) {
  Xhci({.maxSlots = 2, .maxScratchpadBuffers = 1});
  Xhci({.maxSlots = 2, .maxScratchpadBuffers = 1});
  // 0x6400 + 2 * 35840 = 0x17C00 -> 24 pages, + 1 array page + 1 buffer.
  const uint32_t each = 26;
  // A controller gets memory just while the remaining budget is larger than its need. The first
  // takes 26 of 52 pages; the 26 left equal what the second needs, and that is not enough.
  RunStep({.flags = kNotShared | usb_global::FlagXhciShared}, {.pageBudget = 2 * each});
  auto records = usb_->XhciRecords();
  ASSERT_EQ(records.size(), 2u);
  ASSERT_NE(records[0], nullptr);
  ASSERT_NE(records[1], nullptr);
  EXPECT_EQ(records[0]->Pages, each);
  EXPECT_NE(records[0]->Memory, 0u);
  // Unlike a controller with an impossible page size, this one does have a record; its page count
  // and addresses are zero and nothing is published for it.
  EXPECT_EQ(records[1]->Pages, 0u);
  EXPECT_EQ(records[1]->Memory, 0u);
  EXPECT_EQ(records[1]->ScratchpadArray, 0u);
  EXPECT_NE(Published(Controllers(0x30)[0].first), nullptr);
  EXPECT_EQ(Published(Controllers(0x30)[1].first), nullptr);
  // One allocation of the budget, from the first controller.
  EXPECT_EQ(Allocations(), (std::vector<std::string>{"52 pages of type 6 below 0xFFFFFFFF"}));
}

TEST_F(UsbPreparationTest, SharedAllocationWithoutBudgetGivesEachControllerItsPagesInTurn) {
  Xhci({.maxSlots = 2, .maxScratchpadBuffers = 1});
  Xhci({.maxSlots = 2, .maxScratchpadBuffers = 1});
  RunStep({.flags = kNotShared | usb_global::FlagXhciShared});
  auto records = usb_->XhciRecords();
  ASSERT_NE(records[1], nullptr);
  // Both shares come out of one 52-page allocation, so the second block starts exactly 26 pages
  // after the first.
  EXPECT_EQ(records[1]->Memory, records[0]->Memory + 26 * 4096);
  EXPECT_EQ(Allocations(), (std::vector<std::string>{"52 pages of type 6 below 0xFFFFFFFF"}));
}

// With a budget the stack expects a 16 KB area; 21 controllers need more.
TEST_F(UsbPreparationTest, BudgetedAreaStillHoldsEveryRecord) {
  // Each controller takes 800 bytes of the area, so 21 need 16800, just over the 16384 of the
  // fixed size. The budget is the sum of 21 * 15 pages plus 1, because a budget equal to the sum
  // would leave the last one without memory.
  for (int i = 0; i < 21; ++i) Xhci({.maxSlots = 1, .maxScratchpadBuffers = 0});
  RunStep({.flags = kNotShared | usb_global::FlagXhciShared}, {.pageBudget = 21 * 15 + 1});
  ASSERT_EQ(usb_->XhciCount(), 21u);
  EXPECT_GE(p_.Memory().PoolSize(usb_->XhciArea()), 21u * 800);
  auto records = usb_->XhciRecords();
  ASSERT_NE(records[20], nullptr);
  EXPECT_EQ(records[20]->Pages, 15u);
  EXPECT_NE(records[20]->Memory, 0u);
}

TEST_F(UsbPreparationTest, AreaSizeWithBudgetIsAtLeast16K) {
  Xhci({.maxSlots = 1, .maxScratchpadBuffers = 0});
  RunStep({.flags = kNotShared | usb_global::FlagXhciShared}, {.pageBudget = 100});
  // One controller would need far less than 16 KB, so this size comes from the lower limit that
  // applies when a budget is set.
  EXPECT_EQ(p_.Memory().PoolSize(usb_->XhciArea()), 0x4000u);
  EXPECT_EQ(p_.Memory().PoolType(usb_->XhciArea()), EfiRuntimeServicesData);
}

// One combination of IOMMU, SMM and memory policy inputs with its visible effects. smmAvailable
// and memoryPolicy go into the stack's settings; memoryType is the UEFI number expected in the
// allocation.
struct SwitchCase {
  const char *name;
  Pcd pcd;
  bool iommu;
  uint8_t smmAvailable;
  uint8_t memoryPolicy;
  bool sharedAndMapped;  // Flags bits 22 and 24 set by the step
  bool smmRequest;
  bool published;
  int memoryType;
};

class UsbSwitches : public UsbPreparationTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(UsbSwitches, FlagsRequestAndPublication) {
  const SwitchCase &c = GetParam();
  Xhci({.maxSlots = 2, .maxScratchpadBuffers = 1});
  RunStep({.flags = kNotShared, .smmAvailable = c.smmAvailable, .memoryPolicy = c.memoryPolicy}, c.pcd, c.iommu);
  // The two flags are set together or not at all, and the test starts with both clear, so a bit
  // found here was set by the step.
  const uint32_t bits = usb_global::FlagEhciShared | usb_global::FlagXhciMapped;
  EXPECT_EQ(usb_->Flags() & bits, c.sharedAndMapped ? bits : 0u);
  EXPECT_EQ(smm_->Triggers().size(), c.smmRequest ? 1u : 0u);
  EXPECT_EQ(Published(Controllers(0x30)[0].first) != nullptr, c.published);
  const XhciControllerRecord *r = usb_->XhciRecords().at(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Allocations(),
            (std::vector<std::string>{"26 pages of type " + std::to_string(c.memoryType) + " below 0xFFFFFFFF"}));
  // Mapped through PCI I/O when bit 24 is set: the model maps one to one
  // but hands back a mapping.
  EXPECT_EQ(r->Mapping != 0, c.sharedAndMapped);
  // The record area follows the same policy as the controllers' blocks: boot services pool when
  // the blocks are type 4, runtime pool otherwise.
  EXPECT_EQ(p_.Memory().PoolType(usb_->XhciArea()), c.memoryType == 4 ? EfiBootServicesData : EfiRuntimeServicesData);
  EXPECT_TRUE(Signalled());
}

// The IOMMU counts when both the PCD and the protocol are there. A missing SMM part also turns
// mapping on and drops the request, but still publishes. Policy bit 4 (0x10) selects boot services
// memory and suppresses request and publication; 0xEF sets every other bit to show that they have
// no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbSwitches,
    ::testing::Values(
        SwitchCase{"IommuPcdAndProtocol", {.mapThroughIommu = true}, true, 1, 0, true, true, true, 6},
        SwitchCase{"IommuPcdWithoutProtocol", {.mapThroughIommu = true}, false, 1, 0, false, true, true, 6},
        SwitchCase{"IommuProtocolWithoutPcd", {.mapThroughIommu = false}, true, 1, 0, false, true, true, 6},
        SwitchCase{"NoSmmPart", {}, false, 0, 0, true, false, true, 6},
        SwitchCase{"BootServicesMemory", {}, false, 1, 0x10, false, false, false, 4},
        SwitchCase{"OtherPolicyBitsDoNothing", {}, false, 1, 0xEF, false, true, true, 6}),
    [](const auto &info) { return std::string(info.param.name); });

// The three ready values the stack keeps, plus whether the SMM control protocol is installed. All
// four have to be present for a trigger.
struct SmmCase {
  const char *name;
  uint64_t ready64;
  uint8_t ready8;
  uint8_t enabled;
  bool control;
  bool sent;
};

class UsbSmmRequest : public UsbPreparationTest, public ::testing::WithParamInterface<SmmCase> {};

TEST_P(UsbSmmRequest, SentOnlyWhenTheStackIsReady) {
  const SmmCase &c = GetParam();
  Xhci({.maxSlots = 1, .maxScratchpadBuffers = 0});
  RunStep({.flags = kNotShared,
           .smiCommand = 0x5A,
           .smmRequestEnabled = c.enabled,
           .tableSmmReady64 = c.ready64,
           .tableSmmReady8 = c.ready8},
          {}, false, c.control);
  ASSERT_EQ(smm_->Triggers().size(), c.sent ? 1u : 0u);
  if (c.sent) {
    // The command byte comes from the stack's settings: 0x5A here, where the worked example sees
    // 0xB2.
    EXPECT_EQ(smm_->Triggers()[0].command, 0x5A);
  }
}

// Ready uses 1 << 40, which has its only set bit in the upper half, so a check of just the low 32
// bits would take it for zero and send nothing.
INSTANTIATE_TEST_SUITE_P(Cases, UsbSmmRequest,
                         ::testing::Values(SmmCase{"Ready", 1ull << 40, 1, 1, true, true},
                                           SmmCase{"TableQwordZero", 0, 1, 1, true, false},
                                           SmmCase{"TableByteZero", 1, 0, 1, true, false},
                                           SmmCase{"GlobalByteZero", 1, 1, 0, true, false},
                                           SmmCase{"NoSmmControl", 1, 1, 1, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbPreparationTest, EhciSharedAllocationGivesEachController33PagesWithItsBlockAtPlus4096) {
  Devices().AddEhci(0x1A, 0);
  Devices().AddEhci(0x1D, 0);
  RunStep({.flags = kNotShared | usb_global::FlagEhciShared});
  ASSERT_EQ(usb_->EhciCount(), 2u);
  // Without an xHCI no area is made for one, even though the EHCI records are there.
  EXPECT_EQ(usb_->XhciArea(), nullptr);
  auto records = usb_->EhciRecords();
  ASSERT_NE(records[0], nullptr);
  ASSERT_NE(records[1], nullptr);
  // Whole records are copied out because they are packed: binding a reference to an unaligned
  // member, as EXPECT_EQ does, would be undefined behaviour.
  EhciControllerRecord first, second;
  std::memcpy(&first, records[0], sizeof first);
  std::memcpy(&second, records[1], sizeof second);
  // The packed fields by value (the block address is unaligned).
  const uint16_t deviceId = first.DeviceId;
  const EFI_HANDLE controller = first.Controller;
  const uint64_t firstBlock = first.Memory, secondBlock = second.Memory;
  EXPECT_EQ(deviceId, 0x7AE4);
  EXPECT_EQ(controller, Controllers(0x20)[0].first);
  // The first page of each 33-page share lies before the block. The first block is therefore at
  // allocation + 1 page and the second at + 34 pages, a distance of 33.
  EXPECT_EQ(firstBlock, AllocatedAt().at(0) + 4096);
  EXPECT_EQ(secondBlock - firstBlock, 33u * 4096);
  EXPECT_EQ(firstBlock % 4096, 0u);
  EXPECT_EQ(Allocations(), (std::vector<std::string>{"66 pages of type 6 below 0xFFFFFFFF"}));
  // The EHCI area follows the (empty) xHCI area: records packed at 8 * 2.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(records[1]) - usb_->EhciArea(), 16 + 20);
  // Samples the first byte of every page of the second block, which must have been cleared before
  // the stack gets it.
  for (size_t i = 0; i < EhciBlockBytes; i += 4096)
    ASSERT_EQ(reinterpret_cast<const uint8_t *>(secondBlock)[i], 0) << i;
}

TEST_F(UsbPreparationTest, EhciWithoutSharingGetsA32PageBlockEach) {
  Devices().AddEhci(0x1A, 0);
  RunStep({.flags = kNotShared});
  // Without sharing there is no leading page: the allocation is the 32-page block itself.
  EXPECT_EQ(Allocations(), (std::vector<std::string>{"32 pages of type 6 below 0xFFFFFFFF"}));
  ASSERT_NE(usb_->EhciRecords().at(0), nullptr);
}

// Which controllers the step takes for given flags, options and placement. The last two fields are
// the expected counts.
struct TakenCase {
  const char *name;
  uint32_t flags;
  uint32_t options;
  bool behindBridge;
  uint32_t xhci, ehci;
};

class UsbControllersTaken : public UsbPreparationTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(UsbControllersTaken, ByOptionsFlagsAndPlace) {
  const TakenCase &c = GetParam();
  if (c.behindBridge)
    Devices().AddXhciBehindRootPort();
  else
    Xhci({.maxSlots = 1, .maxScratchpadBuffers = 0});
  Devices().AddEhci(0x1A, 0);
  RunStep({.flags = c.flags, .options = c.options});
  EXPECT_EQ(usb_->XhciCount(), c.xhci);
  EXPECT_EQ(usb_->EhciCount(), c.ehci);
  EXPECT_TRUE(Signalled());
}

constexpr uint32_t kXhciOnly = usb_global::OptionXhci;
constexpr uint32_t kBoth = usb_global::OptionXhci | usb_global::OptionEhci;
// EHCI needs both its option and its flag, while xHCI is still taken with flags of 0. A controller
// behind a root port needs the extra option, and leaving it out does not affect the EHCI beside
// it.
INSTANTIATE_TEST_SUITE_P(Cases, UsbControllersTaken,
                         ::testing::Values(TakenCase{"Both", kNotShared, kBoth, false, 1, 1},
                                           TakenCase{"EhciWithoutOption", kNotShared, kXhciOnly, false, 1, 0},
                                           TakenCase{"EhciWithoutFlag", 0, kBoth, false, 1, 0},
                                           TakenCase{"BehindRootPortLeftOut", kNotShared, kBoth, true, 0, 1},
                                           TakenCase{"BehindRootPortTaken", kNotShared,
                                                     kBoth | usb_global::OptionBehindBridge, true, 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbPreparationTest, BehindRootPortControllerIsPreparedWhenAsked) {
  Devices().AddXhciBehindRootPort().spec->xhci = {.maxSlots = 1, .maxScratchpadBuffers = 0};
  RunStep({.flags = kNotShared, .options = kXhciOnly | usb_global::OptionBehindBridge});
  // The controller counts above show that it was found; the non-null record here shows that it was
  // also prepared.
  ASSERT_NE(usb_->XhciRecords().at(0), nullptr);
}

// Whatever is missing, the stack is told that preparation is over.
struct NothingCase {
  const char *name;
  bool usbSupport, globalData, table, controller;
};
// Takes away one prerequisite at a time. In each case the step must allocate nothing through PCI
// I/O and still signal, since the stack would otherwise not learn that it can go on.
class UsbNothingPrepared : public UsbPreparationTest, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(UsbNothingPrepared, StillSignalsTheGroup) {
  const NothingCase &c = GetParam();
  if (c.controller) Xhci();
  RunStep({.globalData = c.globalData, .controllerTable = c.table}, {}, false, true, c.usbSupport);
  EXPECT_TRUE(Signalled());
  EXPECT_TRUE(Allocations().empty());
  // The area pointer lives in the stack's own data, so it is checked just for the case in which
  // protocol, global data and table are all present.
  if (c.globalData && c.table && c.usbSupport) {
    EXPECT_EQ(usb_->XhciArea(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbNothingPrepared,
                         ::testing::Values(NothingCase{"NoSupportProtocol", false, true, true, true},
                                           NothingCase{"NoGlobalData", true, false, true, true},
                                           NothingCase{"NoControllerTable", true, true, false, true},
                                           NothingCase{"NoControllers", true, true, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbPreparationTest, NoCapabilityListReadsNothingAndLeavesTheOwnershipAlone) {
  Xhci({.maxSlots = 1, .maxScratchpadBuffers = 0, .noCapabilities = true});
  RunStep({.flags = kNotShared});
  const XhciControllerRecord *r = usb_->XhciRecords().at(0);
  ASSERT_NE(r, nullptr);
  // Offset 0 stands for no legacy support capability. There is then no semaphore to release, and
  // preparation still goes on to give the controller its memory.
  EXPECT_EQ(r->LegacySupportOffset, 0u);
  EXPECT_EQ(r->Usb3ProtocolList, nullptr);
  EXPECT_EQ(r->Usb3ProtocolCount, 0);
  EXPECT_NE(r->Memory, 0u);
}

TEST_F(UsbPreparationTest, CapabilitiesFillTheProtocolFieldsAndTheUsb3List) {
  using K = XhciCapability::Kind;
  // The order matters for the offsets below, and each protocol entry has its own first port (1, 5,
  // 7, 8, 9, 10) so that the copies can be told apart by that number.
  std::vector<XhciCapability> caps = {
      {K::Protocol, 2, 0, 1, 4},    {K::Protocol, 3, 0, 5, 2},    {K::Protocol, 3, 0x10, 7, 1},  {K::Debug},
      {K::Protocol, 3, 0x20, 8, 1}, {K::Protocol, 3, 0x01, 9, 1}, {K::Protocol, 3, 0x02, 10, 1}, {K::LegacySupport}};
  Xhci({.maxSlots = 1, .maxScratchpadBuffers = 0, .capabilities = caps});
  RunStep({.flags = kNotShared});
  const XhciControllerRecord *r = usb_->XhciRecords().at(0);
  ASSERT_NE(r, nullptr);
  // Dword 0 carries the major version in its top byte and the minor version below it, so 2.0 gives
  // 0x0200. Dword 1 is the ASCII name "USB " read as a little-endian number.
  EXPECT_EQ(r->Usb2Protocol.Dword[0] >> 16, 0x0200u);
  EXPECT_EQ(r->Usb2Protocol.Dword[1], 0x20425355u);
  // The low byte is the first port and the next byte the port count: ports from 1, four of them,
  // make 0x0401.
  EXPECT_EQ(r->Usb2Protocol.Dword[2] & 0xFFFF, 0x0401u);
  EXPECT_EQ(r->Usb30Protocol.Dword[2] & 0xFFFF, 0x0205u);
  ASSERT_EQ(r->Usb3ProtocolCount, 3);  // 3.1, 3.2 and 3.01; not 3.02
  ASSERT_NE(r->Usb3ProtocolList, nullptr);
  EXPECT_EQ(r->Usb3ProtocolList[0].Dword[2] & 0xFF, 7u);
  EXPECT_EQ(r->Usb3ProtocolList[1].Dword[2] & 0xFF, 8u);
  EXPECT_EQ(r->Usb3ProtocolList[2].Dword[2] & 0xFF, 9u);
  // The list is list 0 of the area, after the pointer and the record.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(r->Usb3ProtocolList) - usb_->XhciArea(), 544);
  // Three protocol entries of 0x10 bytes come before the debug capability. Legacy support follows
  // six such entries and the 0x40 bytes of the debug one, at 0x5A0.
  EXPECT_EQ(r->DebugCapabilityOffset, 0x500u + 3 * 0x10);
  EXPECT_EQ(r->LegacySupportOffset, 0x500u + 6 * 0x10 + 0x40);
  EXPECT_EQ(Read32(Controllers(0x30)[0].second, r->LegacySupportOffset) & kBothSemaphores, 0u);
}

TEST_F(UsbPreparationTest, Usb3ListHoldsAtMost21Entries) {
  std::vector<XhciCapability> caps(25, {XhciCapability::Kind::Protocol, 3, 0x10, 1, 1});
  // Numbers the 25 entries by first port from 1, so entry 20 of the list must show port 21 and the
  // last four capabilities are dropped.
  for (size_t i = 0; i < caps.size(); ++i) caps[i].firstPort = static_cast<uint8_t>(i + 1);
  Xhci({.maxSlots = 1, .maxScratchpadBuffers = 0, .capabilities = caps});
  Xhci({.maxSlots = 1, .maxScratchpadBuffers = 0, .capabilities = caps});
  RunStep({.flags = kNotShared});
  const XhciControllerRecord *r = usb_->XhciRecords().at(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Usb3ProtocolCount, 21);
  EXPECT_EQ(r->Usb3ProtocolList[20].Dword[2] & 0xFF, 21u);
  // The second controller's list is its own, so the first one's 21
  // entries did not run into it.
  const XhciControllerRecord *second = usb_->XhciRecords().at(1);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(second->Usb3ProtocolList) -
                reinterpret_cast<const uint8_t *>(r->Usb3ProtocolList),
            256);
  EXPECT_EQ(second->Usb3ProtocolList[0].Dword[2] & 0xFF, 1u);
}

TEST_F(UsbPreparationTest, SixtyFourBitBarGivesTheWholeOperationalBase) {
  PciFunctionSpec &s = Xhci({.maxSlots = 1, .maxScratchpadBuffers = 0});
  s.bar0Is64 = true;
  // A base above 4 GB. If the upper BAR half were ignored, the result would be 0xF0040 instead of
  // 0x4000F0040.
  s.barBase[0] = 0x4000F0000ull;
  RunStep({.flags = kNotShared});
  const XhciControllerRecord *r = usb_->XhciRecords().at(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->OperationalBase, 0x4000F0000ull + 0x40);
}

// Faults injected into the first controller, with the outcome expected for it. The allocations
// list covers both controllers, in the order of the calls.
struct DmaCase {
  const char *name;
  bool below4GbExhausted, allocateFails, mapFails, mapShort;
  bool prepared, mapped;
  std::vector<std::string> allocations;
};

class UsbDmaFaults : public UsbPreparationTest, public ::testing::WithParamInterface<DmaCase> {};

TEST_P(UsbDmaFaults, AllocationFallbackAndMapFallback) {
  const DmaCase &c = GetParam();
  PciFunctionSpec &s = Xhci({.maxSlots = 1, .maxScratchpadBuffers = 2});
  s.below4GbExhausted = c.below4GbExhausted;
  s.allocateFails = c.allocateFails;
  s.mapFails = c.mapFails;
  s.mapShort = c.mapShort;
  // A second controller without faults, which shows that trouble with the first does not end the
  // step. It needs no array or buffers, hence its 15 pages against 15 + 1 + 2 = 18.
  Xhci({.maxSlots = 1, .maxScratchpadBuffers = 0});
  // The mapped flag is set directly, so Map is used without an IOMMU or a PCD.
  RunStep({.flags = kNotShared | usb_global::FlagXhciMapped});
  EXPECT_EQ(Allocations(), c.allocations);
  const XhciControllerRecord *r = usb_->XhciRecords().at(0);
  EXPECT_NE(usb_->XhciRecords().at(1), nullptr);  // the other controller goes on
  if (!c.prepared) {
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(Published(Controllers(0x30)[0].first), nullptr);
    return;
  }
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Mapping != 0, c.mapped);
  EXPECT_EQ(r->DeviceAddress, r->Memory);  // identity either way on this bus
  // The first buffer follows 15 context pages and 1 array page: 16 * 4096 = 0x10000. It is checked
  // for failed maps too, because the array has to be filled either way.
  EXPECT_EQ(*reinterpret_cast<const uint64_t *>(r->ScratchpadArray), r->DeviceAddress + 0x10000);
}

// A failed allocation below 4 GB is tried once more without a limit, and the controller is given
// up when that fails as well. A failed or short mapping is not fatal: the controller is prepared
// with no mapping recorded.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbDmaFaults,
    ::testing::Values(DmaCase{"Normal",
                              false,
                              false,
                              false,
                              false,
                              true,
                              true,
                              {"18 pages of type 6 below 0xFFFFFFFF", "15 pages of type 6 below 0xFFFFFFFF"}},
                      DmaCase{"Below4GbExhaustedFallsBackToAnyPages",
                              true,
                              false,
                              false,
                              false,
                              true,
                              true,
                              {"18 pages of type 6 below 0xFFFFFFFF failed", "18 pages of type 6",
                               "15 pages of type 6 below 0xFFFFFFFF"}},
                      DmaCase{"NoMemory",
                              false,
                              true,
                              false,
                              false,
                              false,
                              false,
                              {"18 pages of type 6 below 0xFFFFFFFF failed", "18 pages of type 6 failed",
                               "15 pages of type 6 below 0xFFFFFFFF"}},
                      DmaCase{"MapFails",
                              false,
                              false,
                              true,
                              false,
                              true,
                              false,
                              {"18 pages of type 6 below 0xFFFFFFFF", "15 pages of type 6 below 0xFFFFFFFF"}},
                      DmaCase{"MapShort",
                              false,
                              false,
                              false,
                              true,
                              true,
                              false,
                              {"18 pages of type 6 below 0xFFFFFFFF", "15 pages of type 6 below 0xFFFFFFFF"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbPreparationTest, SecondBootStartsClean) {
  Xhci(Worked());
  RunStep({.flags = kNotShared});
  // The same machine boots again with new component models, so the single trigger expected at the
  // end belongs to the second boot alone.
  p_.Reboot();
  RunStep({.flags = kNotShared});
  ASSERT_NE(usb_->XhciRecords().at(0), nullptr);
  EXPECT_EQ(usb_->XhciRecords().at(0)->Pages, 284u);
  EXPECT_EQ(Read32(Controllers(0x30)[0].second, 0x500) & kBothSemaphores, 0u);
  EXPECT_EQ(smm_->Triggers().size(), 1u);
}

}  // namespace
