// The compatibility module model: its BBS table follows the devices present
// and keeps the priorities it was given, its descriptions sit in the legacy
// region, and its legacy boot tells the platform before it leaves.
#include <gtest/gtest.h>

#include "hw/hw.h"
#include "hw/host/registry.h"
#include "sim/components/legacy_bios.h"
#include "sim/machine/machine.h"
#include "sim/storage/disk_backing.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/tables.h"

namespace {

// BBS entries are packed: gtest would bind a reference to a misaligned field.
template <typename T>
T Packed(T value) {
  return value;
}

using sim::components::LegacyBios;
using sim::components::LegacyBiosSpec;

// Fixture with one SATA disk on port 1 and three configured BBS entries: that disk, a disk on port
// 4 that does not exist, and a floppy without a device path. The tests tell the three apart by
// their index in the table, so the order in the constructor matters.
class LegacyBiosModelTest : public ::testing::Test {
 protected:
  LegacyBiosModelTest() {
    sim::devices::Media disk;
    disk.backing = sim::storage::MakeMemoryDisk(std::vector<uint8_t>(1 << 20, 0));
    // The medium is there for the first boot and gone from the second, which the reboot half of
    // the priorities test relies on.
    disk.removedFromBoot = 2;
    machine_.Devices().AddSata().AddDisk(1, disk);
    machine_.Devices().Install();
    LegacyBiosSpec spec;
    // The last number is the boot priority, and lower boots first. The absent disk holds 1, the
    // best of the three, so a legacy boot that picks the floppy with 2 shows that the absent entry
    // was passed over.
    spec.entries = {{BBS_HARDDISK, "Sata(0x1,0xFFFF,0x0)", "SATA HDD 1", 3},
                    {BBS_HARDDISK, "Sata(0x4,0xFFFF,0x0)", "not there", 1},
                    {BBS_FLOPPY, "", "Floppy", 2}};
    spec.legacyRoms = {"Pci(0x17,0x0)"};
    bios_ = std::make_unique<LegacyBios>(p_, spec);
  }
  // Passes real variables for the hard disk outputs although no test reads them, because the model
  // refuses a call without them. It uses EXPECT because gtest's fatal assertions cannot be used in
  // a function that returns a value.
  BBS_TABLE *Table(UINT16 *count) {
    UINT16 hddCount = 0;
    HDD_INFO *hddInfo = nullptr;
    BBS_TABLE *table = nullptr;
    EXPECT_EQ(bios_->Interface()->GetBbsInfo(bios_->Interface(), &hddCount, &hddInfo, count, &table), EFI_SUCCESS);
    return table;
  }
  // Connects the devices before the body runs, so the body can look up the handles that carry
  // block I/O and PCI I/O.
  sim::BootEnd Boot(const std::function<void()> &body) {
    return machine_.RunBoot([&] {
      machine_.Devices().ConnectAll();
      body();
    });
  }

  // Declaration order matters: p_ is a reference obtained from machine_, and bios_ is destroyed
  // first, while the platform it was given still exists.
  sim::machine::Machine machine_;
  sim::Platform &p_ = machine_.Platform();
  std::unique_ptr<LegacyBios> bios_;
};

TEST_F(LegacyBiosModelTest, EntriesFollowTheirDevicesAndKeepTheirPriorities) {
  Boot([&] {
    UINT16 count = 0;
    BBS_TABLE *table = Table(&count);
    ASSERT_EQ(count, 3);
    EFI_HANDLE disk = nullptr;
    // Keeps the first handle and ignores later ones.
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) disk = disk ? disk : h;
    ASSERT_NE(disk, nullptr);
    auto handle = reinterpret_cast<uintptr_t>(disk);
    // The 64-bit handle is split over two 32-bit fields: 0x123456789A would give 0x3456789A here
    // and 0x12 in IBV2.
    EXPECT_EQ(Packed(table[0].IBV1), static_cast<uint32_t>(handle));
    EXPECT_EQ(Packed(table[0].IBV2), static_cast<uint32_t>(handle >> 32));
    EXPECT_EQ(Packed(table[0].Device), 0x17u);
    EXPECT_EQ(Packed(table[0].Class), 0x01);
    EXPECT_EQ(Packed(table[0].SubClass), 0x06);
    EXPECT_EQ(Packed(table[1].BootPriority), BBS_IGNORE_ENTRY) << "its device is not there";
    EXPECT_EQ(Packed(table[2].IBV1), 0u);
    // The description as real-mode code finds it.
    std::string text;
    // A real-mode address is segment times 16 plus offset, so 0xE000:0x0123 would be read at
    // 0xE0123.
    uint64_t at = uint64_t{table[2].DescStringSegment} * 16 + table[2].DescStringOffset;
    for (UINT8 c; (c = hw::MmioRead8(at)) != 0; ++at) text.push_back(static_cast<char>(c));
    EXPECT_EQ(text, "Floppy");

    // Written straight into the table the model handed out; the next GetBbsInfo call must not put
    // the configured 3 and 2 back.
    table[0].BootPriority = 0;
    table[2].BootPriority = 3;
    table = Table(&count);
    EXPECT_EQ(Packed(table[0].BootPriority), 0) << "the boot driver's change stays";
    EXPECT_EQ(Packed(table[2].BootPriority), 3);
  });
  machine_.Reboot();
  Boot([&] {
    UINT16 count = 0;
    BBS_TABLE *table = Table(&count);
    EXPECT_EQ(Packed(table[0].BootPriority), BBS_IGNORE_ENTRY) << "the disk's medium is gone from boot 2";
    EXPECT_EQ(Packed(table[2].BootPriority), 2) << "a new boot starts from the configured table";
  });
  EXPECT_TRUE(p_.Misuses().empty());
}

TEST_F(LegacyBiosModelTest, LegacyBootSignalsTheGroupThenBootsTheFirstEntry) {
  static bool signalled = false;
  // The callback has no captures, so it reports through a static, which is cleared here in case
  // the test runs more than once in a process.
  signalled = false;
  sim::BootEnd end = Boot([&] {
    EFI_EVENT event = nullptr;
    p_.BootServices()->CreateEventEx(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) EFIAPI { signalled = true; }, nullptr,
        &EFI_EVENT_LEGACY_BOOT_GUID, &event);
    // Fast boot calls it without a path.
    bios_->Interface()->LegacyBoot(bios_->Interface(), nullptr, 0, nullptr);
    ADD_FAILURE() << "LegacyBoot returned";
  });
  EXPECT_TRUE(signalled);
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LegacyBoot);
  EXPECT_EQ(end.bbsIndex, 2) << "the floppy has the lowest priority in use";
  EXPECT_EQ(end.bbsDescription, "Floppy");
}

// Fast boot's legacy video path asks about a function's ROM and installs it.
TEST_F(LegacyBiosModelTest, PciRomQueriesAnswerForTheFunctionsWithALegacyRom) {
  Boot([&] {
    EFI_LEGACY_BIOS_PROTOCOL *bios = bios_->Interface();
    EFI_HANDLE sata = nullptr, root = machine_.Devices().RootBridge();
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) sata = h;
    ASSERT_NE(sata, nullptr);
    UINTN flags = 0;
    EXPECT_EQ(bios->CheckPciRom(bios, sata, nullptr, nullptr, &flags), EFI_SUCCESS);
    EXPECT_EQ(flags, LEGACY_ROM_PRESENT);
    EXPECT_EQ(bios->CheckPciRom(bios, root, nullptr, nullptr, &flags), EFI_UNSUPPORTED);
    EXPECT_EQ(flags, 0u);
    // The refused install comes first, so the single entry in RomsRun at the end also shows that a
    // refused call runs no ROM.
    EXPECT_EQ(bios->InstallPciRom(bios, root, nullptr, &flags, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(bios->InstallPciRom(bios, sata, nullptr, &flags, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(bios->CheckPciRom(bios, sata, nullptr, nullptr, &flags), EFI_SUCCESS);
    EXPECT_EQ(flags, LEGACY_ROM_PRESENT | LEGACY_ROM_INSTALLED);
    EXPECT_EQ(bios_->RomsRun().size(), 1u);
  });
}

TEST_F(LegacyBiosModelTest, CallersAreHeldToTheInterface) {
  Boot([&] {
    UINT16 count = 0;
    BBS_TABLE *table = nullptr;
    EXPECT_EQ(bios_->Interface()->GetBbsInfo(bios_->Interface(), nullptr, nullptr, &count, &table),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bios_->Interface()->ShadowAllLegacyOproms(nullptr), EFI_INVALID_PARAMETER);
  });
  // One misuse is recorded for each of the two bad calls, besides the error status each returns.
  EXPECT_EQ(p_.Misuses().size(), 2u);
}

}  // namespace
