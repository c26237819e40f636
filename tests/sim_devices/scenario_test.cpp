// Scenario files: a whole platform from TOML, and the errors bad files get.
#include <gtest/gtest.h>

#include <cstring>

#include "host_tools.h"
#include "sim/hob/hob_builder.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "sim/scenario/scenario.h"
#include "sim/storage/disk_builder.h"
#include "sim/storage/fat_volume.h"
#include "sim/storage/gpt.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/simple_file_system.h"
#include "zynboot/firmware_area_table.h"

namespace sim_devices_test {
namespace {

using sim::scenario::LoadScenarioFile;
using sim::scenario::LoadScenarioText;

// These two names are spliced into the scenario text below. The driver's appears both as a file
// name and in the dispatch order, and the loader refuses an order that names no firmware volume
// file.
constexpr const char *kLoaderGuid = "9F7A2B10-5C3D-4E8F-A1B2-C3D4E5F60718";
constexpr const char *kDriverGuid = "1B2C3D4E-5F60-4718-9A0B-1C2D3E4F5061";

// Builds one well-formed list whose owners and hashes are all zero, enough for checks that look at
// structure and compare bytes.
std::vector<uint8_t> SignatureList(size_t signatures) {
  // EFI_CERT_SHA256_GUID list: 28-byte header, 48-byte entries (owner + hash).
  std::vector<uint8_t> esl(28 + 48 * signatures, 0);
  const EFI_GUID sha256 = MakeGuid("C1C41626-504C-4092-ACA9-41F936934328");
  std::memcpy(esl.data(), &sha256, 16);
  // The list size covers the header and all entries, so the list fills the whole file: two
  // signatures give 28 + 2 * 48 = 124 bytes. The extra signature header is empty, hence 0.
  uint32_t listSize = static_cast<uint32_t>(esl.size()), header = 0, sigSize = 48;
  std::memcpy(&esl[16], &listSize, 4);
  std::memcpy(&esl[20], &header, 4);
  std::memcpy(&esl[24], &sigSize, 4);
  return esl;
}

// Loads one file that uses many kinds of section together, builds the machine, runs a boot and
// then checks what each section left behind: protocols, PCDs, variables and HOBs. The files the
// scenario refers to are written first, because loading fails when one is missing.
TEST(Scenario, WholePlatformFromOneFile) {
  TempDir dir;
  WriteFile(dir / "loader.efi", Pattern(3000, 21));
  WriteFile(dir / "db.esl", SignatureList(2));
  WriteFile(dir / "pxe.efi", Pattern(500, 22));
  // This tree backs the [[host_directory]] section and accounts for the third file system counted
  // below.
  WriteFile(dir / "esp" / "EFI" / "BOOT" / "BOOTX64.EFI", Pattern(100, 24));
  // The USB stick takes the other route to a disk: a finished image loaded through "image",
  // whereas the SATA disk is described in the scenario and built while it loads.
  sim::storage::DiskSpec stickSpec;
  stickSpec.sizeBytes = 16ull << 20;
  sim::storage::PartitionSpec part;
  part.files = {{u"\\EFI\\BOOT\\BOOTX64.EFI", Pattern(700, 23)}};
  stickSpec.partitions.push_back(part);
  WriteFile(dir / "stick.img", *sim::storage::BuildDisk(stickSpec, nullptr));
  // The raw string is interrupted wherever one of the GUID constants is inserted, so each piece
  // ends or begins inside a quoted TOML value. The relative file names work because the scenario
  // is saved in the same directory as the files.
  std::string text = std::string(R"(
[platform]
boot_mode = "no_change"

[[sata]]
device = 0x17
[[sata.disk]]
port = 0
serial = "S3Z9NX0M123456"
[sata.disk.build]
size = "48MiB"
[[sata.disk.build.partition]]
size = "40MiB"
label = "ESP"
[[sata.disk.build.partition.file]]
path = '\EFI\BOOT\BOOTX64.EFI'
host = "loader.efi"

[[usb]]
[[usb.device_at]]
port = 2
image = "stick.img"
serial_number = "0123456789AB"

[[nic]]
mac = "00:11:22:33:44:55"
http = true
boot_image = "pxe.efi"

[[display]]
embedded = true

[keyboard]
ps2 = true

[[host_directory]]
path = "esp"

[[firmware_volume]]
name = "7A9354D9-0468-444A-81CE-0BF617D890DF"
[[firmware_volume.file]]
name = ")") + kDriverGuid +
                     R"("
type = "driver"
ui = "PlatformDriver"
behaviour = "return:EFI_SUCCESS"
[[firmware_volume.file]]
name = ")" + kLoaderGuid +
                     R"("
type = "application"
behaviour = "os_loader"

[dispatch]
order = [")" + kDriverGuid +
                     R"("]

[[variable]]
name = "Timeout"
u16 = 3

[setup]
bytes = { "0xD84" = 1, "0xDB7" = 2 }

[secure_boot]
db = "db.esl"
secure_boot = 1

[[hob]]
guid = "E2A1C2B3-1111-4222-8333-944455566677"
hex = "01 02 03 04"

[[firmware_area]]
name = "11112222-3333-4444-5555-666677778888"
address = 0xFF000000
size = 0x100000
trusted = true

[[protocol]]
guid = "2AD8E2D2-2E91-4CD1-95F5-E78FE5EBE316"

[[pcd]]
token = 583
bool = true
[[pcd]]
token = 107
space = "11112222-3333-4444-5555-666677778888"
u32 = 0x12345
)";
  WriteFile(dir / "platform.toml", std::vector<uint8_t>(text.begin(), text.end()));
  std::string error;
  auto scenario = LoadScenarioFile((dir / "platform.toml").string(), &error);
  ASSERT_TRUE(scenario) << error;

  sim::machine::Machine machine(*scenario);
  ASSERT_TRUE(machine.Build(&error)) << error;
  sim::Platform &p = machine.Platform();
  // Declared outside the boot so that the statuses outlive the body that fills them.
  std::vector<EFI_STATUS> dispatched;
  machine.RunBoot([&] {
    // Drivers are dispatched before the devices are connected, so whatever a driver installs is in
    // place by then.
    dispatched = machine.DispatchDrivers();
    machine.Devices().ConnectAll();
  });
  // One status for the one file in the dispatch order. The loader application is in the same
  // volume but not in the order, so it adds none.
  EXPECT_EQ(dispatched, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(p.Protocols().HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).size(), 3u);  // two disks, one directory
  EXPECT_EQ(p.Protocols().HandlesWith(EFI_LOAD_FILE_PROTOCOL_GUID).size(), 2u);           // PXE IPv4 and HTTP
  EXPECT_EQ(p.Protocols().HandlesWith(MakeGuid("2AD8E2D2-2E91-4CD1-95F5-E78FE5EBE316")).size(), 1u);

  // A bool token is stored as a single byte.
  EXPECT_EQ(p.Pcd().Value(583), std::vector<uint8_t>{1});
  const EFI_GUID space = MakeGuid("11112222-3333-4444-5555-666677778888");
  // The u32 value 0x12345 is stored as four bytes, lowest first: 45 23 01 00.
  EXPECT_EQ(p.Pcd().Value(107, &space), (std::vector<uint8_t>{0x45, 0x23, 0x01, 0x00}));
  EXPECT_FALSE(p.Pcd().Value(107));  // the token space is part of the name

  const auto *setup = p.Variables().Find(u"Setup", sim::scenario::kSetupVariableGuid);
  ASSERT_TRUE(setup);
  // The variable has its full size although the scenario sets just two bytes of it. The offsets in
  // the scenario are hexadecimal strings because TOML keys are text.
  ASSERT_EQ(setup->data.size(), sim::scenario::kSetupVariableSize);
  EXPECT_EQ(setup->data[0xD84], 1);
  EXPECT_EQ(setup->data[0xDB7], 2);
  const auto *db = p.Variables().Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->data, SignatureList(2));
  EXPECT_TRUE(p.Variables().Find(u"SecureBoot", EFI_GLOBAL_VARIABLE));
  // The scenario has no [[variable]] entry for ConOutDev or ConInDev, so finding them shows that
  // the platform itself publishes its console devices.
  EXPECT_TRUE(p.Variables().Find(u"ConOutDev", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(p.Variables().Find(u"ConInDev", EFI_GLOBAL_VARIABLE));

  // The HOB list: boot mode, our GUID HOB, and the firmware area table with
  // the declared area and the platform's volume, both trusted.
  ASSERT_TRUE(p.Hobs());
  auto hobs = sim::WalkHobs(p.Hobs()->Data(), p.Hobs()->Size());
  ASSERT_FALSE(hobs.empty());
  // The handoff table must be the first HOB of the list, so it is read without a search;
  // "no_change" in the scenario becomes this boot mode.
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(hobs[0].start)->BootMode,
            BOOT_ASSUMING_NO_CONFIGURATION_CHANGES);
  // Several HOBs share the GUID extension type, among them the one the scenario declares, so the
  // GUID has to match as well.
  const uint8_t *fat = nullptr;
  for (auto &h : hobs)
    if (h.type == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp(h.start + offsetof(EFI_HOB_GUID_TYPE, Name), &FirmwareAreaTableGuid, sizeof(EFI_GUID)) == 0)
      fat = h.start;
  ASSERT_TRUE(fat);
  FIRMWARE_AREA_TABLE_HEADER header;
  // Copied out rather than read through a cast pointer, so the position of the HOB in the list
  // puts no alignment demand on the access.
  std::memcpy(&header, fat, sizeof(header));
  // The distance between entries comes from the header, not from the size of a structure, so the
  // walk still works if the table's entries are larger than the part read here.
  const uint32_t stride = header.EntryStride;
  ASSERT_GE(header.EntryDataSize, sizeof(FIRMWARE_AREA_ENTRY_DATA));
  // The division gives the number of entries and drops a tail shorter than one entry. Two are
  // expected: the declared area and the firmware volume, which takes a place in the table without
  // being declared as an area.
  ASSERT_EQ((header.Hob.Header.HobLength - sizeof(header)) / stride, 2u);
  FIRMWARE_AREA_ENTRY_DATA entries[2];
  for (int i = 0; i < 2; ++i) {
    // Entry i starts i strides after the header, and its data lies a fixed offset into the entry.
    std::memcpy(&entries[i], fat + sizeof(header) + i * stride + FIRMWARE_AREA_ENTRY_DATA_OFFSET, sizeof(entries[i]));
    EXPECT_TRUE(entries[i].Attributes & FW_AREA_TRUSTED);
  }
  // The declared area comes before the volume, so entry 0 has the address from the scenario.
  const uint64_t address = entries[0].Address;
  EXPECT_EQ(address, 0xFF000000u);
}

// A partition filled from a host directory: every file at its path, with
// the partition's own file entries beside them; a link is not followed.
TEST(Scenario, PartitionTreeCopiesAHostDirectory) {
  TempDir dir;
  WriteFile(dir / "esp" / "EFI" / "debian" / "shimx64.efi", Pattern(300, 1));
  WriteFile(dir / "esp" / "EFI" / "debian" / "grubx64.efi", Pattern(200, 2));
  WriteFile(dir / "esp" / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi", Pattern(100, 3));
  WriteFile(dir / "outside.bin", Pattern(10, 4));
  // One link to a file and one to a directory. The directory link points at the parent of the
  // tree, which contains the tree itself, so following it would lead round in a circle.
  std::filesystem::create_symlink(dir / "outside.bin", dir / "esp" / "link.bin");
  std::filesystem::create_directory_symlink(dir.Path(), dir / "esp" / "up");
  const std::string text = R"(
[[sata]]
[[sata.disk]]
port = 0
[sata.disk.build]
size = "48MiB"
[[sata.disk.build.partition]]
tree = "esp"
[[sata.disk.build.partition.file]]
path = '\EFI\BOOT\BOOTX64.EFI'
ascii = "fallback"
)";
  // The tree "esp" is a relative name, so the scenario has to be saved beside that directory.
  WriteFile(dir / "tree.toml", std::vector<uint8_t>(text.begin(), text.end()));
  std::string error;
  auto scenario = LoadScenarioFile((dir / "tree.toml").string(), &error);
  ASSERT_TRUE(scenario) << error;
  // Controllers are held in a variant; std::get throws if the first one is not SATA.
  const auto &sata = std::get<sim::scenario::SataSpec>(scenario->controllers.at(0));
  const auto &disk = sata.ports.at(0).media.backing;
  // Reads the partition table back from the built disk, so the checks below cover the actual disk
  // contents and not just the parsed description.
  auto gpt = sim::storage::ReadGpt(*disk, 512);
  ASSERT_TRUE(gpt);
  const auto &esp = gpt->partitions.at(0);
  // The table counts in 512-byte blocks while Mount takes bytes: a first block of 2048 would mean
  // offset 1048576.
  auto fat = sim::storage::FatVolume::Mount(disk, esp.firstLba * 512, esp.SizeInBlocks() * 512);
  ASSERT_TRUE(fat);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(fat->ReadWhole(u"\\EFI\\debian\\shimx64.efi", bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, Pattern(300, 1));
  ASSERT_EQ(fat->ReadWhole(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, Pattern(100, 3));
  ASSERT_EQ(fat->ReadWhole(u"\\EFI\\BOOT\\BOOTX64.EFI", bytes), EFI_SUCCESS);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "fallback");
  // Neither the link itself nor anything reached through it may appear in the volume.
  EXPECT_NE(fat->ReadWhole(u"\\link.bin", bytes), EFI_SUCCESS);
  EXPECT_NE(fat->ReadWhole(u"\\up\\outside.bin", bytes), EFI_SUCCESS);

  // A file the tree already holds, named again, is refused with its field.
  const std::string twice =
      text + "[[sata.disk.build.partition.file]]\npath = '\\EFI\\DEBIAN\\SHIMX64.EFI'\nascii = \"x\"\n";
  // The second entry spells the path in capitals while the tree has it in lower case. FAT names
  // ignore case, so both mean the same file and must be refused as duplicates.
  WriteFile(dir / "twice.toml", std::vector<uint8_t>(twice.begin(), twice.end()));
  EXPECT_FALSE(LoadScenarioFile((dir / "twice.toml").string(), &error));
  // The clash comes to light while the disk is assembled, so the error names the build table and
  // not one file entry.
  EXPECT_NE(error.find("sata[0].disk[0].build"), std::string::npos) << error;
  EXPECT_NE(error.find("duplicate path"), std::string::npos) << error;
  const std::string missing =
      "[[sata]]\n[[sata.disk]]\nport = 0\n[sata.disk.build]\n[[sata.disk.build.partition]]\ntree = \"nowhere\"\n";
  // The tree key is on the sixth line of this text, which the message has to report.
  WriteFile(dir / "missing.toml", std::vector<uint8_t>(missing.begin(), missing.end()));
  EXPECT_FALSE(LoadScenarioFile((dir / "missing.toml").string(), &error));
  EXPECT_NE(error.find("missing.toml:6: sata[0].disk[0].build.partition[0].tree: no such directory"), std::string::npos)
      << error;
}

TEST(Scenario, BadFilesNameFileLineAndField) {
  struct Case {
    // The whole scenario as text. Some cases depend on defaults: the ISA bridge gives no device
    // number, yet it collides with the PCI device declared at 0x1F.
    const char *text;
    // Some limits are derived from other values: a disk of 8 MiB has 8388608 / 512 = 16384 blocks,
    // so the last one is 16383 and 16384 is refused.
    const char *expect;
  } cases[] = {
      {"[[sata]]\ndevice = 0x17\n[[sata.disk]]\nport = 99\nempty = true\n",
       "bad.toml:4: sata[0].disk[0].port: must be between 0 and 31"},
      {"[[sata]]\n[[sata.disk]]\nprot = 1\n", "bad.toml:3: sata[0].disk[0].prot: unknown key"},
      {"[[sata]]\n[[sata.disk]]\nport = 1\n",
       "bad.toml:2: sata[0].disk[0]: give exactly one of image, build or empty = true"},
      {"[[usb]]\n[[usb.device_at]]\nimage = \"missing.img\"\n", "bad.toml:3: usb[0].device_at[0].image: no such file"},
      {"[platform]\nboot_mode = \"warp\"\n", "bad.toml:2: platform.boot_mode: unknown boot mode 'warp'"},
      {"[[variable]]\nname = \"X\"\nguid = \"not-a-guid\"\nu8 = 1\n", "bad.toml:3: variable[0].guid: expected a GUID"},
      {"[[variable]]\nname = \"X\"\nu8 = 1\nhex = \"00\"\n", "bad.toml:1: variable[0]: give the data one way only"},
      {"[setup]\nbytes = { \"0x2000\" = 1 }\n", "bad.toml:2: setup.bytes.0x2000: offset beyond the 4362-byte variable"},
      {"[dispatch]\norder = [\"9F7A2B10-5C3D-4E8F-A1B2-C3D4E5F60718\"]\n",
       "bad.toml:2: dispatch.order[0]: no firmware volume file has this name"},
      {"[[sata]]\n[[sata.disk]]\n[sata.disk.build]\nsize = \"1MiB\"\n[[sata.disk.build.partition]]\nsize = \"8MiB\"\n",
       "bad.toml:3: sata[0].disk[0].build: partition 1"},
      {"[[nic]]\nmac = \"00:11\"\n", "bad.toml:2: nic[0].mac: expected a MAC address"},
      {"[[usb]]\ntype = \"ohci\"\n", "bad.toml:2: usb[0].type: expected xhci or ehci"},
      {"[[usb]]\n[usb_stack]\n[[usb_stack.controller]]\nusb = 1\n",
       "bad.toml:4: usb_stack.controller[0].usb: no such [[usb]] controller"},
      {"[[usb]]\n[usb_stack]\n[[usb_stack.controller]]\ncapabilities = [\"usb4\"]\n",
       "bad.toml:4: usb_stack.controller[0].capabilities[0]: expected legacy, usb2"},
      {"[[usb]]\n[usb_stack]\n[[usb_stack.controller]]\nscratchpads = 1024\n",
       "bad.toml:4: usb_stack.controller[0].scratchpads: must be between 0 and 1023"},
      {"[[usb]]\n[usb_stack]\n[[usb_stack.controller]]\nbar_base = 0x100000000\n",
       "bad.toml:4: usb_stack.controller[0].bar_base: a 32-bit BAR lies below 4 GiB"},
      {"[usb_stack]\npage_budget = -1\n", "bad.toml:2: usb_stack.page_budget: must be between 0 and 4294967295"},
      {"[usb_stack]\nflag = 1\n", "bad.toml:2: usb_stack.flag: unknown key"},
      {"[usb_stack]\nrecord = [0, 1]\n", "bad.toml:2: usb_stack.record: expected three bytes"},
      {"[usb_stack]\nrecord = [0, 256, 0]\n", "bad.toml:2: usb_stack.record[1]: must be between 0 and 255"},
      {"[usb_stack]\ndevice_entries = [\"0011\"]\n", "bad.toml:2: usb_stack.device_entries[0]: expected 32 hex digits"},
      {"[usb_stack]\ndevice_entries = [\"00112233445566778899AABBCCDDEEZZ\"]\n",
       "bad.toml:2: usb_stack.device_entries[0]: not a hex digit in 'ZZ'"},
      {"[isa_bridge]\n[isa_bridge.floppy]\nid = \"PNP0303\"\n",
       "bad.toml:3: isa_bridge.floppy.id: expected PNP0604 or PNP0700"},
      {"[[pci]]\ndevice = 0x1F\n[isa_bridge]\n", "bad.toml:3: isa_bridge.device: PCI address 0:1F.0 already holds"},
      {"[console_drivers]\nerr_out = false\n", "bad.toml:2: console_drivers.err_out: unknown key"},
      {"[[pcd]]\nbool = true\n", "bad.toml:1: pcd[0].token: missing"},
      {"[[pcd]]\ntoken = 1\nu8 = 256\n", "bad.toml:3: pcd[0].u8: must be between 0 and 255"},
      {"[[pcd]]\ntoken = 1\nu8 = 1\nbool = true\n", "bad.toml:3: pcd[0].u8: a token has one value"},
      {"[[pcd]]\ntoken = 1\n", "bad.toml:1: pcd[0]: expected one of bool"},
      {"[[pcd]]\ntoken = 1\nu8 = 1\n[[pcd]]\ntoken = 1\nu16 = 1\n", "bad.toml:5: pcd[1].token: token defined twice"},
      {"[[host_directory]]\npath = \"/nonexistent-dir\"\n", "bad.toml:2: host_directory[0].path: no such directory"},
      {"[[sata]\n", "bad.toml:1: "},
      // Faults the scenario asks of the models.
      {"[[sata]]\n[[sata.disk]]\nempty = true\nfail_reads_from = 3\n",
       "bad.toml:4: sata[0].disk[0].fail_reads_from: an empty drive has no blocks to fail"},
      {"[[sata]]\n[[sata.disk]]\nfail_reads_from = 16384\n[sata.disk.build]\nsize = \"8MiB\"\n",
       "bad.toml:3: sata[0].disk[0].fail_reads_from: beyond the medium's last block (16383)"},
      {"[[nvme]]\n[[nvme.namespace]]\nempty = true\nremoved_from_boot = 2\n",
       "bad.toml:4: nvme[0].namespace[0].removed_from_boot: unknown key"},
      {"[[usb]]\n[[usb.device_at]]\nempty = true\nremoved_from_boot = 1\n",
       "bad.toml:4: usb[0].device_at[0].removed_from_boot: must be between 2 and 1000000"},
      {"[variable_store]\nrefuse_writes = \"EFI_SUCCESS\"\n",
       "bad.toml:2: variable_store.refuse_writes: unknown status 'EFI_SUCCESS'"},
      {"[variable_store]\nfrom_boot = 2\n", "bad.toml:2: variable_store.from_boot: needs refuse_writes"},
      // The board's identity and debug sections.
      {"[platform]\nnext_boot_mode = \"later\"\n", "bad.toml:2: platform.next_boot_mode: unknown boot mode 'later'"},
      {"[extended_cmos]\nbytes = { \"128\" = 1 }\n",
       "bad.toml:2: extended_cmos.bytes.128: offset beyond the 128-byte bank"},
      {"[scratch_byte]\nvalue = 0x100\n", "bad.toml:2: scratch_byte.value: must be between 0 and 255"},
      {"[smbios]\nversion = \"\"\n", "bad.toml:2: smbios.version: expected 1 to 64 characters"},
      {"[platform_control]\nresult = \"EFI_WARN\"\n", "bad.toml:2: platform_control.result: unknown status"},
      {"[[trace_hub_message]]\nmaster = 63\nheader = 2\n",
       "bad.toml:2: trace_hub_message[0].master: must be between 64 and 127"},
      {"[[trace_hub_message]]\nhex = \"00\"\n", "bad.toml:1: trace_hub_message[0].header: missing"},
      {"[legacy_bios]\n[[legacy_bios.bbs]]\ntype = \"tape\"\n",
       "bad.toml:3: legacy_bios.bbs[0].type: expected one of floppy, harddisk"},
      {"[legacy_bios]\n[[legacy_bios.bbs]]\ndescription = \"Disk\\u00e9\"\n",
       "bad.toml:3: legacy_bios.bbs[0].description: printable ASCII only"},
      {"[legacy_bios]\nlegacy_roms = [\"\"]\n", "bad.toml:2: legacy_bios.legacy_roms[0]: expected a non-empty string"},
      {"[legacy_bios]\nlegacy_boot_fails = \"EFI_WARP\"\n",
       "bad.toml:2: legacy_bios.legacy_boot_fails: unknown status"},
      {"[raid]\nblocking_status = 256\n", "bad.toml:2: raid.blocking_status: must be between 0 and 255"},
      {"[pre_discovery_hook]\nresults = \"EFI_SUCCESS\"\n", "bad.toml:2: pre_discovery_hook.results: unknown key"},
      // Chipset console and graphics components.
      {"[[display]]\noutputs = []\n", "bad.toml:2: display[0].outputs: must be a list of 1 to 8 _ADR values"},
      {"[[display]]\noutputs = [1, 1]\n", "bad.toml:2: display[0].outputs: two outputs with one _ADR value"},
      {"[gop_platform]\ninstall = \"later\"\n",
       "bad.toml:2: gop_platform.install: must be with_graphics_output or at_boot_start"},
      {"[gop_platform]\nget_maximum = \"EFI_WARN\"\n", "bad.toml:2: gop_platform.get_maximum: unknown status"},
      {"[trusted_devices]\nconnect = [[0, 32, 0]]\n",
       "bad.toml:2: trusted_devices.connect: bus 0..255, device 0..31, function 0..7"},
      {"[trusted_devices]\nconnect = [0x14]\n", "bad.toml:2: trusted_devices.connect: each entry is [bus, device"},
      {"[trusted_devices.console_path]\nhex = \"02 01 0C 00\"\n",
       "bad.toml:1: trusted_devices.console_path: expected a device path ended by an end-entire node"},
      {"[console_phase]\nwidth = 256\n", "bad.toml:2: console_phase.width: must be between 0 and 255"},
      {"[platform_tpl_callback]\ntpl = 8\n", "bad.toml:2: platform_tpl_callback.tpl: unknown key"},
      // Sub-type sections of freeform files, and the device-type codes.
      {"[[firmware_volume]]\n[[firmware_volume.file]]\nname = \"12BFCA88-7A2F-4AB5-9A5D-C40CA68BF75F\"\ntype = "
       "\"raw\"\nsubtype = \"962BA95F-4704-478E-8E03-470951F0F99A\"\n",
       "bad.toml:5: firmware_volume[0].file[0].subtype: only a freeform file holds a sub-type section"},
      {"[[firmware_volume]]\n[[firmware_volume.file]]\nname = \"12BFCA88-7A2F-4AB5-9A5D-C40CA68BF75F\"\ntype = "
       "\"freeform\"\ncodes = [0x42]\n",
       "bad.toml:5: firmware_volume[0].file[0].codes: needs a subtype"},
      {"[[firmware_volume]]\n[[firmware_volume.file]]\nname = \"12BFCA88-7A2F-4AB5-9A5D-C40CA68BF75F\"\ntype = "
       "\"freeform\"\nsubtype = \"962BA95F-4704-478E-8E03-470951F0F99A\"\nhex = \"00\"\ncodes = [0x42]\n",
       "bad.toml:7: firmware_volume[0].file[0].codes: give the data as codes or as hex, not both"},
      {"[[firmware_volume]]\n[[firmware_volume.file]]\nname = \"12BFCA88-7A2F-4AB5-9A5D-C40CA68BF75F\"\ntype = "
       "\"freeform\"\nsubtype = \"962BA95F-4704-478E-8E03-470951F0F99A\"\ncodes = [0x42, 0x10000]\n",
       "bad.toml:6: firmware_volume[0].file[0].codes[1]: expected an integer between 0 and 0xFFFF"},
      {"[usb_policy]\nmode = 256\n", "bad.toml:2: usb_policy.mode: must be between 0 and 255"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // A new string for each case, so a message left by an earlier one cannot satisfy the check.
    std::string error;
    EXPECT_FALSE(LoadScenarioText(c.text, "bad.toml", &error));
    // Compares the beginning only, which lets an entry stop where the wording ends in a long list
    // of choices or in text from the TOML parser.
    EXPECT_EQ(error.rfind(c.expect, 0), 0u) << error;
  }
}

// Checks the bytes produced from "codes", where the file carries a sub-type GUID and a counted
// list in place of literal hex data.
TEST(Scenario, FreeformFileCarriesTheDeviceTypeOrderSection) {
  std::string error;
  auto scenario = LoadScenarioText(R"(
[[firmware_volume]]
[[firmware_volume.file]]
name = "12BFCA88-7A2F-4AB5-9A5D-C40CA68BF75F"
type = "freeform"
subtype = "962BA95F-4704-478E-8E03-470951F0F99A"
codes = [0x42, 0x44, 0x43]
)",
                                   "order.toml", &error);
  ASSERT_TRUE(scenario) << error;
  const auto &file = scenario->volumes.at(0).files.at(0);
  ASSERT_TRUE(file.subtype);
  EXPECT_TRUE(*file.subtype == MakeGuid("962BA95F-4704-478E-8E03-470951F0F99A"));
  // Everything is 16 bits wide with the low byte first: the count 3, then the three codes. They
  // are deliberately not in numeric order, so a sorted result would fail.
  EXPECT_EQ(file.raw, (std::vector<uint8_t>{3, 0, 0x42, 0, 0x44, 0, 0x43, 0}));
}

// Values that are only too large for what they size: each limit holds
// exactly, one more is refused with the line and the field.
TEST(Scenario, SizesAreCheckedAgainstWhatHoldsThem) {
  // Two hex digits make one byte. The limit comes from the 16-bit HOB length: 24 bytes of header
  // and GUID plus 65504 of data make 65528, the largest multiple of 8 that fits. One more byte
  // would round up to 65536.
  auto hob = [](size_t bytes) {
    return "[[hob]]\nguid = \"E2A1C2B3-1111-4222-8333-944455566677\"\nhex = \"" + std::string(2 * bytes, '0') + "\"\n";
  };
  auto areas = [](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += "[[firmware_area]]\nname = \"11112222-3333-4444-5555-666677778888\"\n";
    return text;
  };
  // 32760 bytes of data plus 8 of name reach the limit of 32768 exactly. The [setup] cases follow
  // the same sum: "Setup" and its NUL take 12 bytes, which leaves 32756.
  auto variable = [](size_t bytes) {  // "Big" and its NUL: 8 bytes of name
    return "[[variable]]\nname = \"Big\"\nhex = \"" + std::string(2 * bytes, '0') + "\"\n";
  };
  const std::string trustedVolume = "[[firmware_volume]]\n";
  auto Repeat = [](const std::string &text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
  };
  // Most limits come as a pair, the largest accepted value and the smallest refused one; change
  // both together when a limit moves.
  struct Case {
    std::string text;
    const char *expect;  // nullptr: accepted
  } cases[] = {
      {hob(65504), nullptr},
      {hob(65505), "bad.toml:3: hob[0].hex: 65505 bytes of data; a GUID HOB holds at most 65504"},
      {areas(1364), nullptr},
      {areas(1365), "bad.toml:2729: firmware_area[1364]: the firmware area table holds at most 1364 areas"},
      {trustedVolume + areas(1364), "bad.toml:2728: firmware_area[1363]: the firmware area table holds at most 1364"},
      {variable(32760), nullptr},
      {variable(32761),
       "bad.toml:1: variable[0]: 32769 bytes of name and data, more than the 32768 the variable store"},
      {"[setup]\nsize = 32756\n", nullptr},
      // A description fills its 64-byte slot of the legacy region with its NUL.
      {"[legacy_bios]\n[[legacy_bios.bbs]]\ndescription = \"" + std::string(63, 'x') + "\"\n", nullptr},
      {"[legacy_bios]\n[[legacy_bios.bbs]]\ndescription = \"" + std::string(64, 'x') + "\"\n",
       "bad.toml:3: legacy_bios.bbs[0].description: at most 63 characters"},
      {"[legacy_bios]\n" + Repeat("[[legacy_bios.bbs]]\n", 256), nullptr},
      {"[legacy_bios]\n" + Repeat("[[legacy_bios.bbs]]\n", 257), "bad.toml:1: legacy_bios.bbs: at most 256 entries"},
      {"[setup]\nsize = 32757\n", "bad.toml:2: setup.size: must be at most 32756 bytes"},
      {"[setup]\nsize = \"-1\"\n", "bad.toml:2: setup.size: expected a size such as 64MiB"},
      {"[variable_store]\nnon_volatile_size = \"16MiB\"\n", nullptr},
      {"[variable_store]\nnon_volatile_size = 16777217\n",
       "bad.toml:2: variable_store.non_volatile_size: must be at most 16MiB"},
      {"[variable_store]\nnon_volatile_size = \"32KiB\"\n",
       "bad.toml:2: variable_store.non_volatile_size: must be at least 64KiB"},
      {"[[sata]]\n[[sata.disk]]\n[sata.disk.build]\nsize = \"4097MiB\"\n",
       "bad.toml:4: sata[0].disk[0].build.size: must be at most 4GiB"},
      {"[[sata]]\n[[sata.disk]]\n[sata.disk.build]\n[[sata.disk.build.partition]]\nsize = \"1000GiB\"\n",
       "bad.toml:5: sata[0].disk[0].build.partition[0].size: must be at most 4GiB"},
  };
  for (const auto &c : cases) {
    std::string error;
    auto scenario = LoadScenarioText(c.text, "bad.toml", &error);
    // An accepted case has no message to compare, so the loop moves on once the load has
    // succeeded.
    if (!c.expect) {
      EXPECT_TRUE(scenario) << error;
      continue;
    }
    EXPECT_FALSE(scenario);
    EXPECT_EQ(error.rfind(c.expect, 0), 0u) << error;
  }
}

TEST(Scenario, MalformedSignatureListIsRefused) {
  TempDir dir;
  auto esl = SignatureList(1);
  // The size field starts at byte 16, low byte first. One signature makes a list of 76 bytes, and
  // this raises the stated size to 255.
  esl[16] = 0xFF;  // list size beyond the file
  WriteFile(dir / "db.esl", esl);
  std::string text = "[secure_boot]\ndb = \"db.esl\"\n";
  WriteFile(dir / "p.toml", std::vector<uint8_t>(text.begin(), text.end()));
  std::string error;
  EXPECT_FALSE(LoadScenarioFile((dir / "p.toml").string(), &error));
  EXPECT_NE(error.find("p.toml:2: secure_boot.db: malformed EFI_SIGNATURE_LIST at offset 0"), std::string::npos)
      << error;
}

// Loads a scenario whose database and disk image exist only in the options. Nothing is written to
// disk, so success shows that the loader took both from the map.
TEST(Scenario, FilesCanBeServedFromMemory) {
  sim::scenario::LoadOptions options;
  // The keys are the relative names exactly as the scenario text spells them.
  options.files["loaders/db.esl"] = SignatureList(1);
  sim::storage::DiskSpec spec;
  spec.sizeBytes = 8ull << 20;
  // One partition with default settings is enough for a valid image.
  spec.partitions.push_back({});
  options.files["disks/esp.img"] = *sim::storage::BuildDisk(spec, nullptr);
  std::string text = "[secure_boot]\ndb = \"loaders/db.esl\"\n[[sata]]\n[[sata.disk]]\nimage = \"disks/esp.img\"\n";
  std::string error;
  // The path given here is not a file the test creates; the text is passed in directly and the
  // path goes with it as its name.
  auto scenario = LoadScenarioText(text, "/nowhere/builtin.toml", &error, options);
  ASSERT_TRUE(scenario) << error;
  ASSERT_EQ(scenario->variables.size(), 1u);
  EXPECT_EQ(scenario->variables[0].data, SignatureList(1));
  ASSERT_EQ(scenario->controllers.size(), 1u);
  const auto &sata = std::get<sim::scenario::SataSpec>(scenario->controllers[0]);
  ASSERT_TRUE(sata.ports[0].media.backing);
  // A disk served from the map must refuse writes.
  EXPECT_TRUE(sata.ports[0].media.backing->ReadOnly());
}

}  // namespace
}  // namespace sim_devices_test
