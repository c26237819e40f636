// Memory, variables through the runtime table, configuration tables, DXE
// services, status codes, PCDs and the debug channels.
#include <gtest/gtest.h>

#include <vector>

#include <cstring>

#include "hw/host/registry.h"
#include "hw/hw.h"
#include "sim/platform.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/status_code.h"

namespace {

// Checks the simulated firmware services outside the handle database by calling them through the
// same tables and protocols a driver uses, then comparing the results with what the platform's
// models recorded. Most tests share a fixture that builds a new platform each time, while the
// trace hub test builds its own and drives it by raw register writes. Some calls are wrong on
// purpose, and the platform's misuse list shows which of them count as faults of the caller or the
// test setup.
constexpr EFI_GUID kVendor = MakeGuid("D1D1D1D1-0000-4000-8000-0000000000D1");

// p must stay the first member, since both table pointers are read from it during construction.
class ServicesTest : public ::testing::Test {
 protected:
  sim::Platform p;
  EFI_BOOT_SERVICES *bs = p.BootServices();
  EFI_RUNTIME_SERVICES *rt = p.SystemTable()->RuntimeServices;
};

// Walks the usual sequence for reading the memory map: ask for the size, allocate, ask again
// because allocating changed the map, then read it.
TEST_F(ServicesTest, GetMemoryMapSizesItsBufferAndCountsPagesByType) {
  UINTN size = 0, key = 0, descSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % descSize, 0u);
  EXPECT_GE(descSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  // Counted before the allocation, as the baseline for the page total checked below.
  UINT64 before = p.Memory().PagesOfType(EfiBootServicesData);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % EFI_PAGE_SIZE, 0u);

  std::vector<uint8_t> buffer(size);  // the map grew by one descriptor since
  UINTN small = buffer.size();
  EXPECT_EQ(
      bs->GetMemoryMap(&small, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &descSize, &version),
      EFI_BUFFER_TOO_SMALL);
  // The three new pages need one more descriptor, so a buffer of the old size falls short by
  // exactly one entry.
  EXPECT_EQ(small, size + descSize);
  buffer.resize(small);
  ASSERT_EQ(
      bs->GetMemoryMap(&small, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &descSize, &version),
      EFI_SUCCESS);
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
  UINT64 bsData = 0;
  // Steps by the returned descriptor size, which may be larger than the structure; stepping by
  // sizeof could land inside an entry.
  for (UINTN off = 0; off < small; off += descSize) {
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data() + off);
    if (d->Type == EfiBootServicesData) bsData += d->NumberOfPages;
  }
  EXPECT_EQ(bsData, before + 3);
  UINTN keyAfter = key;
  ASSERT_EQ(bs->FreePages(pages, 3), EFI_SUCCESS);
  // Every change to the map must give a new key, since a key is how a caller shows that its copy
  // of the map is current.
  EXPECT_NE(p.Memory().MapKey(), keyAfter);
  EXPECT_EQ(bs->FreePages(pages, 3), EFI_NOT_FOUND);
}

// Pool requests must name a type that can be allocated, and bad frees are both refused and noted
// as misuse.
TEST_F(ServicesTest, PoolKeepsItsMemoryTypeAndRefusesWhatFirmwareRefuses) {
  void *a = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 100, &a), EFI_SUCCESS);
  EXPECT_EQ(p.Memory().PoolType(a), EfiRuntimeServicesData);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiMaxMemoryType, 8, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  int notPool = 0;
  EXPECT_EQ(bs->FreePool(&notPool), EFI_INVALID_PARAMETER);
  // Only the bad FreePool is recorded; the three refused allocations above return an error without
  // counting as misuse.
  EXPECT_EQ(p.Misuses().size(), 1u);
  // Goes in as the highest address allowed and comes back as the base of the allocation.
  EFI_PHYSICAL_ADDRESS low = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &low), EFI_SUCCESS);
  // The limit applies to the last byte of the two pages, not just to their base.
  EXPECT_LE(low + 2 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFull);
}

TEST_F(ServicesTest, VariableRulesHoldThroughTheRuntimeTable) {
  const CHAR16 *name = u"Choice";
  uint8_t v = 1;
  ASSERT_EQ(rt->SetVariable(name, &kVendor, 0x7, 1, &v), EFI_SUCCESS);
  // An existing variable cannot be rewritten with other attributes; it was created with 0x7.
  EXPECT_EQ(rt->SetVariable(name, &kVendor, 0x3, 1, &v), EFI_INVALID_PARAMETER) << "other attributes";
  // Runtime access without boot service access is not an accepted combination.
  EXPECT_EQ(rt->SetVariable(u"Bad", &kVendor, EFI_VARIABLE_RUNTIME_ACCESS, 1, &v), EFI_INVALID_PARAMETER);
  UINTN size = 0;
  UINT32 attrs = 0;
  EXPECT_EQ(rt->GetVariable(name, &kVendor, &attrs, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1u);
  // One plain byte carries no authentication data, so a write to the signature database is
  // refused.
  EXPECT_EQ(rt->SetVariable(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, 1, &v), EFI_SECURITY_VIOLATION);
  // A data size of zero deletes the variable, using the attributes it was created with.
  ASSERT_EQ(rt->SetVariable(name, &kVendor, 0x7, 0, nullptr), EFI_SUCCESS);
  // size is 1 from the query above, so the buffer is large enough and the failure can only mean
  // that the variable is gone.
  EXPECT_EQ(rt->GetVariable(name, &kVendor, &attrs, &size, &v), EFI_NOT_FOUND);
  ASSERT_GE(p.Variables().Writes().size(), 2u);
  EXPECT_EQ(p.Variables().Writes()[0].attributes, 0x7u);
}

// One GUID is taken through absent, added, replaced and removed, with the entry count compared to
// the number the platform starts with.
TEST_F(ServicesTest, ConfigurationTablesAreAddedReplacedAndRemovedWithTheHeaderKeptValid) {
  auto *st = p.SystemTable();
  UINTN base = st->NumberOfTableEntries;
  EXPECT_NE(p.FindConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID), nullptr);
  int t1 = 0, t2 = 0;
  int told = 0;
  EFI_EVENT waiter = nullptr;
  // The event joins the group named by kVendor, so installing a table under that GUID signals it
  // without a direct reference.
  ASSERT_EQ(bs->CreateEventEx(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *c) EFIAPI { ++*static_cast<int *>(c); }, &told,
                &kVendor, &waiter),
            EFI_SUCCESS);
  // Removing a table that is not there fails and signals nobody, which is why the count below is 2
  // and not 3.
  EXPECT_EQ(bs->InstallConfigurationTable(&kVendor, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(bs->InstallConfigurationTable(&kVendor, &t1), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&kVendor, &t2), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, base + 1);
  // The new table went in after the existing entries, at index base, and the second install
  // replaced its pointer in place.
  EXPECT_EQ(st->ConfigurationTable[base].VendorTable, &t2);
  EXPECT_EQ(told, 2) << "each change signals the event group of the table's GUID";
  UINT32 crc = st->Hdr.CRC32, check = 0;
  // The checksum covers the header with its own field as zero, so the field is cleared for the
  // calculation and then put back.
  st->Hdr.CRC32 = 0;
  bs->CalculateCrc32(st, st->Hdr.HeaderSize, &check);
  st->Hdr.CRC32 = crc;
  EXPECT_EQ(check, crc);
  ASSERT_EQ(bs->InstallConfigurationTable(&kVendor, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, base);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &t1), EFI_INVALID_PARAMETER);
}

// Setting the list publishes it at once, and a reboot must publish the same list again at the same
// address.
TEST_F(ServicesTest, HobListIsInstalledAsAConfigurationTableAtEveryBoot) {
  p.SetHobList(sim::HobBuilder(BOOT_ON_FLASH_UPDATE).Build());
  auto *handoff = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(p.FindConfigurationTable(EFI_HOB_LIST_GUID));
  ASSERT_NE(handoff, nullptr);
  EXPECT_EQ(handoff->BootMode, BOOT_ON_FLASH_UPDATE);
  p.Reboot();
  EXPECT_EQ(p.FindConfigurationTable(EFI_HOB_LIST_GUID), handoff);
}

// The memory space map is reached through the DXE services table, itself found as a configuration
// table.
TEST_F(ServicesTest, GcdMapAddAndRemoveFollowTheSpaceRules) {
  auto *dxe = static_cast<EFI_DXE_SERVICES *>(p.FindConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID));
  ASSERT_NE(dxe, nullptr);
  p.Dxe().DescribeMemory(0, 0x80000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB);
  // The range runs from 0x7FFFF000 to 0x80001000, so its first 0x1000 bytes fall inside the memory
  // described up to 0x80000000.
  EXPECT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x7FFFF000, 0x2000, EFI_MEMORY_UC), EFI_ACCESS_DENIED)
      << "overlaps system memory";
  ASSERT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFE000000, 0x10000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFE000000, 0, EFI_MEMORY_UC), EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  ASSERT_EQ(dxe->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  bool sawMmio = false;
  UINT64 covered = 0;
  for (UINTN i = 0; i < count; ++i) {
    // Adding up all lengths, unused ranges included, detects a gap: the sum must equal the top of
    // the address space.
    covered += map[i].Length;
    if (map[i].GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo) {
      sawMmio = true;
      EXPECT_EQ(map[i].BaseAddress, 0xFE000000u);
      EXPECT_EQ(map[i].Length, 0x10000u);
    }
  }
  EXPECT_TRUE(sawMmio);
  EXPECT_EQ(covered, sim::DxeServicesTable::kMemoryTop) << "the map covers the address space without gaps";
  bs->FreePool(map);

  // Nothing was added at this address, so there is nothing to remove.
  EXPECT_EQ(dxe->RemoveMemorySpace(0xFD000000, 0x1000), EFI_NOT_FOUND);
  ASSERT_EQ(dxe->RemoveMemorySpace(0xFE000000, 0x10000), EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(0xFE000000, &d), EFI_SUCCESS);
  // A removed range stays in the map as nonexistent space, so looking it up still succeeds.
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(dxe->Dispatch(), EFI_NOT_FOUND) << "nothing left to dispatch";
}

TEST_F(ServicesTest, StatusCodesPcdsAndPostCodesAreRecorded) {
  void *iface = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
  auto *sc = static_cast<EFI_STATUS_CODE_PROTOCOL *>(iface);
  constexpr EFI_GUID kCaller = MakeGuid("F80697E9-7FD6-4665-8646-88E33EF71DFC");
  sc->ReportStatusCode(EFI_PROGRESS_CODE, 0x03051001, 0, nullptr, nullptr);
  sc->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, 0x03050007, 0, &kCaller, nullptr);
  // The error report is left out of this list, although Records() holds both.
  EXPECT_EQ(p.StatusCode().ProgressCodes(), (std::vector<EFI_STATUS_CODE_VALUE>{0x03051001}));
  ASSERT_EQ(p.StatusCode().Records().size(), 2u);
  // The type is kept whole: EFI_ERROR_UNRECOVERED supplies 0x90000000 and EFI_ERROR_CODE the final
  // 2.
  EXPECT_EQ(p.StatusCode().Records()[1].type, 0x90000002u);
  EXPECT_EQ(*p.StatusCode().Records()[1].callerId, kCaller);

  // Tokens have to be defined through the platform before code reads them; this also fixes the
  // type of token 583 as boolean.
  p.Pcd().SetBool(583, true);
  constexpr EFI_GUID kSpace = MakeGuid("A13D1E82-21B8-4204-92BB-373AFB01C6AC");
  p.Pcd().Set32(107, 64, &kSpace);
  ASSERT_EQ(bs->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
  auto *pcd = static_cast<PCD_PROTOCOL *>(iface);
  EXPECT_EQ(pcd->GetBool(583), TRUE);
  EXPECT_EQ(pcd->SetBool(583, FALSE), EFI_SUCCESS);
  EXPECT_EQ(pcd->GetBool(583), FALSE);
  EXPECT_EQ(pcd->Set32(583, 1), EFI_INVALID_PARAMETER) << "a boolean token is not a UINT32";
  EXPECT_EQ(pcd->SetBool(999, TRUE), EFI_NOT_FOUND);
  ASSERT_EQ(bs->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
  auto *piPcd = static_cast<EFI_PCD_PROTOCOL *>(iface);
  // Both PCD protocols read the same database; this one takes the token space GUID along with the
  // token number.
  EXPECT_EQ(piPcd->Get32(&kSpace, 107), 64u);
  // The two refused sets above return errors but are not misuse, so the list is still empty before
  // the undefined read.
  EXPECT_TRUE(p.Misuses().empty());
  EXPECT_EQ(pcd->GetBool(12345), FALSE);
  EXPECT_EQ(p.Misuses().size(), 1u) << "reading an undefined token is a test setup fault";

  hw::IoWrite8(0x80, 0xA5);
  hw::IoWrite8(0x80, 0x5A);
  // Writes to I/O port 0x80 are kept as POST codes, in the order written.
  EXPECT_EQ(p.Debug().PostCodes(), (std::vector<uint8_t>{0xA5, 0x5A}));
}

TEST_F(ServicesTest, SmallServicesAnswerAsFirmwareDoes) {
  UINT32 crc = 0;
  EXPECT_EQ(bs->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  // This is the standard CRC-32 check value for the text 123456789.
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs->CalculateCrc32("1", 0, &crc), EFI_INVALID_PARAMETER);
  UINT64 a = 0, b = 0;
  bs->GetNextMonotonicCount(&a);
  bs->GetNextMonotonicCount(&b);
  EXPECT_GT(b, a);
  EXPECT_EQ(bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->SetWatchdogTimer(300, 0x10, 0, nullptr), EFI_INVALID_PARAMETER) << "firmware-reserved code";
  EXPECT_EQ(bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  bs->CopyMem(buf + 2, buf, 4);  // overlapping
  // The copy must behave as if the source were read first: buf[2] to buf[5] become 1, 2, 3, 4. A
  // simple forward byte loop would reread its own output and leave 2 here.
  EXPECT_EQ(buf[5], 4);
  bs->SetMem(buf, 3, 0xEE);
  EXPECT_EQ(buf[2], 0xEE);
  uint64_t t0 = p.Events().Now();
  bs->Stall(250);
  // The clock counts in units of 100 ns, so 250 microseconds are 2500 units. Stall moves simulated
  // time by exactly that amount.
  EXPECT_EQ(p.Events().Now() - t0, 2500u);
  // The firmware vendor and revision are the firmware's to set.
  static CHAR16 vendor[] = u"Zyn";
  // The table stores only a pointer, so the string is static to outlive this function.
  p.SystemTable()->FirmwareVendor = vendor;
  p.SystemTable()->FirmwareRevision = 0x20;
  EXPECT_EQ(p.SystemTable()->FirmwareRevision, 0x20u);
}

}  // namespace

namespace {

// Sends one message piece by piece through a channel's register window and expects it reassembled
// with its origin and text. The order of the writes is the message format: header, GUID, length,
// text, then the closing write.
TEST(TraceHubTest, ASysTStringMessageOnASoftwareChannelBecomesDebugText) {
  sim::Platform p;
  constexpr UINTN window = sim::TraceHub::ChannelAddress(72, 14);
  // Pins the address worked out for master 72 and channel 14 at compile time.
  static_assert(window == 0xFE270380);
  constexpr EFI_GUID origin = MakeGuid("8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF");
  const char text[] = "POSTCODE = <000000FB>\n";  // 22 bytes: 8 + 8 + 4 + 2
  uint64_t guidWords[2];
  std::memcpy(guidWords, &origin, 16);
  hw::MmioWrite32(window + 0x10, 0x01FF0242);
  hw::MmioWrite64(window, guidWords[0]);
  hw::MmioWrite64(window, guidWords[1]);
  // The length goes out as 16 bits and leaves out the terminating null, so it is 22.
  hw::MmioWrite16(window, sizeof text - 1);
  uint64_t q;
  std::memcpy(&q, text, 8);
  // The text is sent in the widest pieces that fit, 8, 8, 4 and 2 bytes, so no padding follows the
  // 22 bytes.
  hw::MmioWrite64(window, q);
  std::memcpy(&q, text + 8, 8);
  hw::MmioWrite64(window, q);
  uint32_t d;
  std::memcpy(&d, text + 16, 4);
  hw::MmioWrite32(window, d);
  uint16_t w;
  std::memcpy(&w, text + 20, 2);
  hw::MmioWrite16(window, w);
  // Written last, after all 22 bytes; the message is looked up only after this write.
  hw::MmioWrite32(window + 0x30, 0);

  ASSERT_EQ(p.TraceHubModel().Messages().size(), 1u);
  auto &m = p.TraceHubModel().Messages()[0];
  EXPECT_EQ(m.master, 72u);
  EXPECT_EQ(m.channel, 14u);
  ASSERT_TRUE(m.origin.has_value());
  EXPECT_EQ(*m.origin, origin);
  EXPECT_EQ(m.text, "POSTCODE = <000000FB>\n");
  EXPECT_EQ(p.Debug().TextOf("trace-hub"), "POSTCODE = <000000FB>\n");
  // Confirms that each register write above reached a device model and none fell on an unclaimed
  // address.
  EXPECT_TRUE(hw::host::Registry::Instance().Unclaimed().empty());
}

}  // namespace
