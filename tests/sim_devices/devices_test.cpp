// Whole device stacks: a disk image made by Debian's tools, attached as a
// SATA disk, a USB stick and an NVMe namespace, connected as firmware
// connects, and read through the simulated file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <regex>

#include "host_tools.h"
#include "hw/host/registry.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/core/image_service.h"
#include "sim/devices/devices.h"
#include "sim/image/pe_builder.h"
#include "sim/platform.h"
#include "sim/storage/disk_builder.h"
#include "sim/storage/el_torito.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/component_name.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/disk_io.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/protocol/simple_text.h"
#include "uefi/protocol/usb_io.h"

namespace sim_devices_test {
namespace {

namespace fs = std::filesystem;
namespace nodes = sim::devices::nodes;
using sim::dp::Bytes;

// Builds a real GPT disk image with command line tools and keeps what the tests compare against:
// the loader's bytes and the partition's GUID and sector range. Make() must succeed before Open()
// or HardDriveNode() is used, since both depend on the file and the fields it fills in.
struct EspImage {
  // Declared before image because members are initialised in declaration order and image's path is
  // built from this directory.
  TempDir dir;
  fs::path image = dir / "esp.img";
  std::vector<uint8_t> loader = Pattern(50000, 11);
  EFI_GUID partitionGuid{};
  // Sector numbers on the whole disk, both inclusive, so the partition holds last - first + 1
  // sectors.
  uint64_t first = 0, last = 0;

  // Runs the tools in dependency order: partition table, then file system, then directories, then
  // the file. The first tool that fails ends it with false, which the tests turn into a fatal
  // assertion.
  bool Make() {
    WriteFile(image, {});
    // Grows the empty file to 64 MiB, which reads back as zeros. The size must be set before
    // sgdisk runs, because the backup table goes at the end of the disk.
    fs::resize_file(image, 64ull << 20);
    if (RunTool({"sgdisk", "-n", "1:2048:+40M", "-t", "1:ef00", image.string()}) != 0) return false;
    // The offset counts 512-byte sectors and the final argument counts 1 KiB blocks: 40960 blocks
    // are 40 MiB, the size given to the partition above, so the file system fills the partition
    // and does not run past it.
    if (RunTool({"mkfs.vfat", "-F", "32", "--offset=2048", image.string(), "40960"}) != 0) return false;
    WriteFile(dir / "loader.efi", loader);
    // The mtools form of the same offset, in bytes: sector 2048 times 512 is 1 MiB.
    std::string target = image.string() + "@@1M";
    if (RunTool({"mmd", "-i", target, "::/EFI", "::/EFI/BOOT"}) != 0) return false;
    if (RunTool({"mcopy", "-i", target, (dir / "loader.efi").string(), "::/EFI/BOOT/BOOTX64.EFI"}) != 0) return false;
    std::string out;
    if (RunTool({"sgdisk", "-i", "1", image.string()}, &out) != 0) return false;
    std::smatch m;
    // The match results hold iterators into out, so out must stay unchanged until the last group
    // has been read.
    if (!std::regex_search(out, m, std::regex("Partition unique GUID: ([0-9A-F-]{36})"))) return false;
    // The GUID text splits into eleven numbers: three for Data1 to Data3, then eight single bytes.
    // The field widths are needed because the last two groups are runs of hex digits with no
    // separator between bytes.
    unsigned d[11];
    std::sscanf(m[1].str().c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
                &d[6], &d[7], &d[8], &d[9], &d[10]);
    partitionGuid.Data1 = d[0];
    partitionGuid.Data2 = static_cast<UINT16>(d[1]);
    partitionGuid.Data3 = static_cast<UINT16>(d[2]);
    // The bytes of Data4 are written in text order, so d[3] and d[4], the fourth group, become
    // Data4[0] and Data4[1], and the six bytes of the last group follow.
    for (int i = 0; i < 8; ++i) partitionGuid.Data4[i] = static_cast<UINT8>(d[3 + i]);
    if (std::regex_search(out, m, std::regex("First sector: ([0-9]+)"))) first = std::stoull(m[1]);
    if (std::regex_search(out, m, std::regex("Last sector: ([0-9]+)"))) last = std::stoull(m[1]);
    return true;
  }
  // Each call opens the image file anew, so two devices can be backed by the same image. The false
  // argument asks for read-only access, which the SATA test sees again as Media->ReadOnly.
  sim::storage::DiskBackingPtr Open() const { return sim::storage::OpenImageFile(image.string(), false, nullptr); }
  // The device path node expected for partition 1. The GUID structure is copied as it lies in
  // memory, with its first three fields little-endian on the host, which is also the byte order
  // GPT uses on disk.
  Bytes HardDriveNode() const {
    uint8_t sig[16];
    std::memcpy(sig, &partitionGuid, 16);
    return nodes::HardDrive(1, first, last - first + 1, sig, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID);
  }
};

// Gives null for a handle that carries no device path; the loop over all handles in the PCI test
// depends on that.
EFI_DEVICE_PATH_PROTOCOL *PathOf(sim::Platform &p, EFI_HANDLE h) {
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
}

// Reads a whole file through EFI_SIMPLE_FILE_SYSTEM_PROTOCOL as a loader
// would: open the volume, open the path, size from EFI_FILE_INFO, read.
EFI_STATUS ReadThroughFileSystem(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs, const char16_t *path,
                                 std::vector<uint8_t> &out) {
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  EFI_STATUS s = sfs->OpenVolume(sfs, &root);
  if (EFI_ERROR(s)) return s;
  s = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
  // The root is closed before the result of Open is looked at, so it is released on both outcomes.
  // The opened file is a handle of its own and stays usable.
  root->Close(root);
  if (EFI_ERROR(s)) return s;
  UINTN size = 0;
  // A first call with size 0 is expected to fail with EFI_BUFFER_TOO_SMALL and to store the needed
  // size, because the structure ends in a file name of variable length. The second call then fills
  // a buffer of that size.
  s = file->GetInfo(file, &EFI_FILE_INFO_ID, &size, nullptr);
  std::vector<uint8_t> info(size);
  if (s == EFI_BUFFER_TOO_SMALL) s = file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info.data());
  // The comma expression closes the file and then returns the status of GetInfo, not that of
  // Close.
  if (EFI_ERROR(s)) return file->Close(file), s;
  out.resize(reinterpret_cast<EFI_FILE_INFO *>(info.data())->FileSize);
  // On input n is the room in the buffer, on output the number of bytes read. Resizing to n
  // afterwards makes a short read show up as a length difference when the caller compares
  // contents.
  UINTN n = out.size();
  s = file->Read(file, &n, out.data());
  out.resize(n);
  file->Close(file);
  return s;
}

// The one file-system handle of the machine, with its path.
struct Found {
  EFI_HANDLE handle = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = nullptr;
};
// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value. With no handle it returns null members, so callers assert on sfs or handle
// before using them; with several it records a failure and returns the first.
Found OnlyFileSystem(sim::Platform &p) {
  auto handles = p.Protocols().HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  EXPECT_EQ(handles.size(), 1u);
  if (handles.empty()) return {};
  return {handles[0], static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
                          p.Protocols().Find(handles[0], EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID))};
}

// Installs the devices and then connects them inside a boot phase. The tests describe all their
// hardware before calling this, and look at handles afterwards.
void ConnectInBoot(sim::Platform &p, sim::devices::Devices &devices) {
  devices.Install();
  p.RunBoot([&] { devices.ConnectAll(); });
}

// Follows one file from the host tools to the file protocol, then checks the two layers below it:
// the disk handle, found by its Disk Info protocol, and the partition handle, which is the one
// carrying the file system.
TEST(DeviceStacks, SataDiskImageFromToolsReadsThroughFileSystem) {
  REQUIRE_TOOLS("sgdisk", "mkfs.vfat", "mmd", "mcopy");
  EspImage esp;
  ASSERT_TRUE(esp.Make());
  sim::Platform p;
  sim::devices::Devices devices(p);
  devices.AddSata().AddDisk(0, {.backing = esp.Open(), .serial = "WD-WCC4E1234567"});
  ConnectInBoot(p, devices);

  Found fsys = OnlyFileSystem(p);
  ASSERT_TRUE(fsys.sfs);
  // The expected path reads from the outside in: root bridge, the controller at device 0x17
  // function 0, port 0 as passed to AddDisk, then the partition. Comparing whole paths proves that
  // each layer appended its own node.
  Bytes expect = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x17, 0), nodes::Sata(0), esp.HardDriveNode()});
  EXPECT_TRUE(sim::dp::Equal(PathOf(p, fsys.handle), sim::dp::AsPath(expect)))
      << sim::dp::ToText(PathOf(p, fsys.handle));
  std::vector<uint8_t> bytes;
  ASSERT_EQ(ReadThroughFileSystem(fsys.sfs, u"\\EFI\\BOOT\\BOOTX64.EFI", bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, esp.loader);
  // FAT names compare without regard to case, so the lower-case path must open the same file.
  ASSERT_EQ(ReadThroughFileSystem(fsys.sfs, u"\\efi\\boot\\bootx64.efi", bytes), EFI_SUCCESS);

  // The disk handle: media fields, disk information with the AHCI interface
  // and the serial number in identify words 10-19.
  auto disk = p.Protocols().HandlesWith(EFI_DISK_INFO_PROTOCOL_GUID);
  ASSERT_EQ(disk.size(), 1u);
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(p.Protocols().Find(disk[0], EFI_BLOCK_IO_PROTOCOL_GUID));
  ASSERT_TRUE(bio);
  EXPECT_FALSE(bio->Media->RemovableMedia);
  EXPECT_TRUE(bio->Media->MediaPresent);
  EXPECT_FALSE(bio->Media->LogicalPartition);
  EXPECT_TRUE(bio->Media->ReadOnly);  // the image was opened read-only
  EXPECT_EQ(bio->Media->BlockSize, 512u);
  // 64 MiB divided by 512 gives 131072 blocks, numbered 0 to 131071.
  EXPECT_EQ(bio->Media->LastBlock, (64ull << 20) / 512 - 1);
  EXPECT_TRUE(p.Protocols().Find(disk[0], EFI_BLOCK_IO2_PROTOCOL_GUID));
  EXPECT_TRUE(p.Protocols().Find(disk[0], EFI_DISK_IO_PROTOCOL_GUID));
  auto *info = static_cast<EFI_DISK_INFO_PROTOCOL *>(p.Protocols().Find(disk[0], EFI_DISK_INFO_PROTOCOL_GUID));
  EXPECT_TRUE(info->Interface == EFI_DISK_INFO_AHCI_INTERFACE_GUID);
  uint8_t identify[512];
  UINT32 size = sizeof identify;
  ASSERT_EQ(info->Identify(info, identify, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 512u);
  // Stored as drives store it: two characters per word, the first in the high byte.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(identify + 20), 20), "DWW-CCE4214365 7    ");

  // The partition's Block I/O describes the partition.
  auto *pbio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(p.Protocols().Find(fsys.handle, EFI_BLOCK_IO_PROTOCOL_GUID));
  EXPECT_TRUE(pbio->Media->LogicalPartition);
  // Blocks are numbered from the start of the partition, so the last one is last - first, one less
  // than the sector count.
  EXPECT_EQ(pbio->Media->LastBlock, esp.last - esp.first);
}

// Attaches the same image through two other buses and expects the same bytes from both. The USB
// string descriptors and the NVMe pass-through commands are then tried on the devices that served
// the file.
TEST(DeviceStacks, SameFileThroughUsbStickAndNvmeNamespace) {
  REQUIRE_TOOLS("sgdisk", "mkfs.vfat", "mmd", "mcopy");
  EspImage esp;
  ASSERT_TRUE(esp.Make());
  sim::Platform p;
  sim::devices::Devices devices(p);
  devices.AddXhci().AddMassStorage(3, {.backing = esp.Open()}, u"AA00000000001234");
  devices.AddNvme().AddNamespace(1, {.backing = esp.Open()}, 0x0025385B71B0A1C2ull);
  ConnectInBoot(p, devices);

  Bytes usb = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x14, 0), nodes::Usb(3, 0), esp.HardDriveNode()});
  // The NVMe controller sits at device 0 behind a bridge at device 0x1D, hence two PCI nodes. The
  // namespace node repeats the number 1 and the 64-bit identifier given to AddNamespace.
  Bytes nvme = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1D, 0), sim::dp::Pci(0, 0),
                              nodes::Nvme(1, 0x0025385B71B0A1C2ull), esp.HardDriveNode()});
  auto handles = p.Protocols().HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 2u);
  int matched = 0;
  for (EFI_HANDLE h : handles) {
    auto *path = PathOf(p, h);
    SCOPED_TRACE(sim::dp::ToText(path));
    // Adds 1 when the path is either of the expected ones, so the test does not depend on the
    // order in which the handles are listed.
    matched += sim::dp::Equal(path, sim::dp::AsPath(usb)) || sim::dp::Equal(path, sim::dp::AsPath(nvme));
    std::vector<uint8_t> bytes;
    auto *sfs =
        static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(p.Protocols().Find(h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
    ASSERT_EQ(ReadThroughFileSystem(sfs, u"\\EFI\\BOOT\\BOOTX64.EFI", bytes), EFI_SUCCESS);
    EXPECT_EQ(bytes, esp.loader);
  }
  EXPECT_EQ(matched, 2);

  // USB: removable media, and the serial number as string descriptor
  // iSerialNumber in US English.
  auto usbIoHandles = p.Protocols().HandlesWith(EFI_USB_IO_PROTOCOL_GUID);
  ASSERT_EQ(usbIoHandles.size(), 1u);
  auto *usbIo = static_cast<EFI_USB_IO_PROTOCOL *>(p.Protocols().Find(usbIoHandles[0], EFI_USB_IO_PROTOCOL_GUID));
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(p.Protocols().Find(usbIoHandles[0], EFI_BLOCK_IO_PROTOCOL_GUID));
  ASSERT_TRUE(bio);
  EXPECT_TRUE(bio->Media->RemovableMedia);
  // A fatal assertion inside this lambda leaves the lambda and not the test, so the code after
  // RunBoot still runs when one fails here. The same holds for the other RunBoot bodies below.
  p.RunBoot([&] {
    EFI_USB_DEVICE_DESCRIPTOR dd{};
    ASSERT_EQ(usbIo->UsbGetDeviceDescriptor(usbIo, &dd), EFI_SUCCESS);
    // In a USB device descriptor, string index 0 means that there is no such string, so a device
    // with a serial number must report another value.
    ASSERT_NE(dd.StrSerialNumber, 0);
    CHAR16 *serial = nullptr;
    ASSERT_EQ(usbIo->UsbGetStringDescriptor(usbIo, USB_US_LANG_ID, dd.StrSerialNumber, &serial), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(serial), u"AA00000000001234");
    // The string was allocated from pool by the protocol, and the caller has to free it.
    p.BootServices()->FreePool(serial);
    // Asking for the same string in a language other than US English must fail rather than fall
    // back to the English one.
    EXPECT_EQ(usbIo->UsbGetStringDescriptor(usbIo, 0x0407, dd.StrSerialNumber, &serial), EFI_NOT_FOUND);
  });

  // NVMe: Identify Controller through the pass-through protocol found by
  // LocateDevicePath from the namespace's path.
  p.RunBoot([&] {
    // LocateDevicePath finds the handle whose path is the longest matching prefix and moves this
    // pointer past the matched part. It is a separate variable, so the start of the path in nvme
    // is not lost.
    EFI_DEVICE_PATH_PROTOCOL *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(nvme.data());
    EFI_HANDLE controller = nullptr;
    ASSERT_EQ(p.BootServices()->LocateDevicePath(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &remaining, &controller),
              EFI_SUCCESS);
    void *iface = nullptr;
    ASSERT_EQ(p.BootServices()->HandleProtocol(controller, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &iface),
              EFI_SUCCESS);
    auto *pt = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(iface);
    std::vector<uint8_t> data(4096);
    EFI_NVM_EXPRESS_COMMAND cmd{};
    cmd.Cdw0.OpCode = NVME_ADMIN_IDENTIFY_CMD;
    // Command dword 10 set to 1 selects the controller's data rather than a namespace's. The
    // CDW10_VALID flag must go with it, as it tells the driver that the field has been filled in.
    cmd.Cdw10 = 1;
    cmd.Flags = CDW10_VALID;
    EFI_NVM_EXPRESS_COMPLETION done{};
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    // The timeout is counted in units of 100 ns, so this is one second.
    packet.CommandTimeout = 10000000;
    packet.TransferBuffer = data.data();
    packet.TransferLength = 4096;
    packet.QueueType = NVME_ADMIN_QUEUE;
    packet.NvmeCmd = &cmd;
    packet.NvmeCompletion = &done;
    ASSERT_EQ(pt->PassThru(pt, 0, &packet, nullptr), EFI_SUCCESS);
    // In the Identify Controller data the serial number takes the 20 bytes from offset 4, with no
    // terminating zero, so the length is given explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data.data() + 4), 20), "SIMNVME0000000000001");
    // The packet is reused with a length below the 4096 bytes that Identify returns; the request
    // must be refused rather than cut short.
    packet.TransferLength = 512;
    EXPECT_EQ(pt->PassThru(pt, 0, &packet, nullptr), EFI_BAD_BUFFER_SIZE);
  });
}

// Flips single bytes in the GPT structures of a good image. Either copy of the table is enough to
// find the partition, so damage to the primary alone still gives a file system, while damage to
// both headers gives none.
TEST(DeviceStacks, DamagedTablesRecoverOrYieldNoPartitions) {
  sim::storage::DiskSpec spec;
  spec.sizeBytes = 48ull << 20;
  sim::storage::PartitionSpec part;
  part.files = {{u"\\EFI\\BOOT\\BOOTX64.EFI", Pattern(3000, 12)}};
  spec.partitions.push_back(part);
  std::string error;
  auto pristine = sim::storage::BuildDisk(spec, &error);
  ASSERT_TRUE(pristine) << error;
  // The last sector of the disk holds the backup header. For 48 MiB that is 98304 sectors, so LBA
  // 98303.
  const uint64_t lastLba = pristine->size() / 512 - 1;
  struct Case {
    const char *what;
    // Byte offsets on the disk. The primary header starts at 512 and its bytes 20 to 23 are
    // reserved but covered by the header's checksum, so a change there breaks the checksum and no
    // field. Offset 2 * 512 + 3 lies in the first partition entry, which the checksum of the entry
    // array covers.
    std::vector<uint64_t> corrupt;
    size_t fileSystems;
  } cases[] = {{"primary header damaged", {512 + 20}, 1},
               {"primary entries damaged", {2 * 512 + 3}, 1},
               {"both headers damaged", {512 + 20, lastLba * 512 + 20}, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a copy, so the damage of one case does not carry over into the next.
    auto image = *pristine;
    // XOR with a non-zero value changes the byte whatever it held before.
    for (uint64_t at : c.corrupt) image[at] ^= 0x5A;
    sim::Platform p;
    sim::devices::Devices devices(p);
    devices.AddSata().AddDisk(1, {.backing = sim::storage::MakeMemoryDisk(image)});
    ConnectInBoot(p, devices);
    EXPECT_EQ(p.Protocols().HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).size(), c.fileSystems);
    // The whole disk is still there with its Block I/O.
    EXPECT_EQ(p.Protocols().HandlesWith(EFI_DISK_INFO_PROTOCOL_GUID).size(), 1u);
  }
}

// Builds a FAT16 volume, bends the file's cluster chain into a loop, and expects reading the file
// to end with an error instead of running on or returning repeated data.
TEST(DeviceStacks, FatLoopFailsTheReadThroughTheProtocol) {
  sim::storage::FatLayout layout;
  layout.sizeBytes = 16ull << 20;
  layout.fatBits = 16;
  std::string error;
  auto vol = sim::storage::BuildFatVolume(layout, {{u"\\LOOP.BIN", Pattern(20000, 13)}}, &error);
  ASSERT_TRUE(vol) << error;
  // Superfloppy (no partition table): the FAT driver mounts the whole disk.
  auto image = *vol;
  // The boot sector stores the number of reserved sectors as a little-endian word at byte 14. The
  // first FAT begins right after those sectors, which is why this value locates the entry to
  // change.
  const uint32_t reserved = image[14] | (image[15] << 8);
  const uint32_t spc = image[13];
  // A FAT16 entry takes two bytes, so the entry for cluster 3 lies 6 bytes into the table. Setting
  // it to 2 turns the chain into 2, 3, 2, 3 and so on, with no end mark.
  uint32_t firstCluster = 3;  // root has no cluster on FAT16; the file starts at 2
  (void)spc;
  // Make cluster 3 link back to cluster 2.
  image[reserved * 512 + 2 * firstCluster] = 2;
  image[reserved * 512 + 2 * firstCluster + 1] = 0;
  sim::Platform p;
  sim::devices::Devices devices(p);
  devices.AddXhci().AddMassStorage(1, {.backing = sim::storage::MakeMemoryDisk(image)});
  ConnectInBoot(p, devices);
  Found fsys = OnlyFileSystem(p);
  ASSERT_TRUE(fsys.sfs);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(ReadThroughFileSystem(fsys.sfs, u"\\LOOP.BIN", bytes), EFI_VOLUME_CORRUPTED);
  // There is no partition node here: the file system sits directly on the handle of the USB
  // device.
  Bytes expect = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x14, 0), nodes::Usb(1, 0)});
  EXPECT_TRUE(sim::dp::Equal(PathOf(p, fsys.handle), sim::dp::AsPath(expect)));
}

// Places two displays and a network adapter on the PCI bus and checks what each layer reports:
// attributes and ROM on PCI I/O, the boot image through Load File, and names through both
// Component Name protocols.
TEST(DeviceStacks, PciAttributesLocationAndNames) {
  sim::Platform p;
  sim::devices::Devices devices(p);
  // The reference returned by AddDisplay is used to fill in the ROM before the devices are
  // installed. The two displays get ROMs of different length, 4 and 3 bytes, so RomSize shows
  // which one was found.
  auto &onboard = devices.AddDisplay(true);
  onboard.rom = {0x55, 0xAA, 0x20, 0x01};
  onboard.romEmbedded = true;  // the video ROM is part of the platform image
  auto &card = devices.AddDisplay(false, 0x01, 0);
  card.rom = {0x55, 0xAA, 0x10};
  // Three kinds of network boot are switched on, and each is expected as a separate Load File
  // child further down. All of them serve the same 4000-byte image.
  devices.AddNic(0x1F, 6, {.pxeIpv4 = true, .pxeIpv6 = true, .http = true, .image = Pattern(4000, 14)});
  ConnectInBoot(p, devices);

  struct Expect {
    uint8_t bus, dev;
    bool embedded, embeddedRom;
    size_t romSize;
  } expects[] = {{0, 2, true, true, 4}, {1, 0, false, false, 3}};
  for (const auto &e : expects) {
    SCOPED_TRACE(e.dev);
    EFI_PCI_IO_PROTOCOL *found = nullptr;
    for (EFI_HANDLE h : p.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
      auto *io = static_cast<EFI_PCI_IO_PROTOCOL *>(p.Protocols().Find(h, EFI_PCI_IO_PROTOCOL_GUID));
      UINTN seg, bus, dev, fn;
      ASSERT_EQ(io->GetLocation(io, &seg, &bus, &dev, &fn), EFI_SUCCESS);
      // Picks the function by its location, since the adapter and other functions carry PCI I/O
      // too and the order of the handles is not relied on.
      if (bus == e.bus && dev == e.dev && fn == 0) found = io;
    }
    ASSERT_TRUE(found);
    UINT64 attrs = 0;
    ASSERT_EQ(found->Attributes(found, EfiPciIoAttributeOperationGet, 0, &attrs), EFI_SUCCESS);
    EXPECT_EQ((attrs & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0, e.embedded);
    EXPECT_EQ((attrs & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0, e.embeddedRom);
    ASSERT_EQ(found->RomSize, e.romSize);
    EXPECT_EQ(static_cast<uint8_t *>(found->RomImage)[0], 0x55);
    uint8_t base = 0;
    // Offset 0x0B of configuration space is the base class, and class 0x03 is a display
    // controller.
    ASSERT_EQ(found->Pci.Read(found, EfiPciIoWidthUint8, 0x0B, 1, &base), EFI_SUCCESS);
    EXPECT_EQ(base, 0x03);
    // Enabling what the function supports works and shows in Get; the
    // embedded bits cannot be cleared.
    ASSERT_EQ(found->Attributes(found, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr),
              EFI_SUCCESS);
    // The returned status is left open here. What counts is the Get that follows, which must show
    // the embedded bit as it was before.
    found->Attributes(found, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE, nullptr);
    ASSERT_EQ(found->Attributes(found, EfiPciIoAttributeOperationGet, 0, &attrs), EFI_SUCCESS);
    EXPECT_TRUE(attrs & EFI_PCI_IO_ATTRIBUTE_MEMORY);
    EXPECT_EQ((attrs & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0, e.embedded);
    EXPECT_EQ(found->Attributes(found, EfiPciIoAttributeOperationEnable, 1ull << 40, nullptr), EFI_UNSUPPORTED);
  }
  // GOP on AcpiAdr children.
  EXPECT_EQ(p.Protocols().HandlesWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID).size(), 2u);
  // Network boot: three load-file children, honouring BootPolicy and sizing.
  auto lf = p.Protocols().HandlesWith(EFI_LOAD_FILE_PROTOCOL_GUID);
  ASSERT_EQ(lf.size(), 3u);
  for (EFI_HANDLE h : lf) {
    auto *load = static_cast<EFI_LOAD_FILE_PROTOCOL *>(p.Protocols().Find(h, EFI_LOAD_FILE_PROTOCOL_GUID));
    auto *path = PathOf(p, h);
    UINTN size = 0;
    // A boot policy of FALSE asks for one exact file, which network boot does not offer. With TRUE
    // and a null buffer the call reports the size, and the same call with a buffer of that size
    // delivers the image.
    EXPECT_EQ(load->LoadFile(load, path, FALSE, &size, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(load->LoadFile(load, path, TRUE, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4000u);
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(load->LoadFile(load, path, TRUE, &size, buf.data()), EFI_SUCCESS);
    EXPECT_EQ(buf, Pattern(4000, 14));
  }

  // The MAC handle, parent of the boot children, carries the adapter's name.
  Bytes nicPath = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1F, 6)});
  Bytes macPath = sim::dp::Append(sim::dp::AsPath(nicPath),
                                  nodes::Mac(std::array<uint8_t, 6>{0x00, 0x15, 0x5D, 0x01, 0x02, 0x03}.data()));
  EFI_HANDLE nic = nullptr, mac = nullptr;
  // Looks up both handles by their full path. The adapter's PCI path is a prefix of the MAC path,
  // so the comparison has to be for equality.
  for (EFI_HANDLE h : p.Protocols().AllHandles()) {
    if (auto *path = PathOf(p, h)) {
      if (sim::dp::Equal(path, sim::dp::AsPath(nicPath))) nic = h;
      if (sim::dp::Equal(path, sim::dp::AsPath(macPath))) mac = h;
    }
  }
  ASSERT_TRUE(nic && mac);
  std::u16string macName;
  // Asks every driver that has names about this pair of adapter and child. Drivers that do not
  // manage the pair are expected to return an error, so the name comes from one that does.
  for (EFI_HANDLE driver : p.Protocols().HandlesWith(EFI_COMPONENT_NAME2_PROTOCOL_GUID)) {
    auto *n2 =
        static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(p.Protocols().Find(driver, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
    CHAR16 *name = nullptr;
    if (n2->GetControllerName(n2, nic, mac, "en-US", &name) == EFI_SUCCESS) macName = name;
  }
  EXPECT_EQ(macName, u"Simulated Gigabit Network Connection");

  // Every controller with a driver has that driver's name in both name protocols.
  int named = 0;
  for (EFI_HANDLE driver : p.Protocols().HandlesWith(EFI_COMPONENT_NAME2_PROTOCOL_GUID)) {
    auto *n2 =
        static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(p.Protocols().Find(driver, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
    auto *n1 = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(p.Protocols().Find(driver, EFI_COMPONENT_NAME_PROTOCOL_GUID));
    ASSERT_TRUE(n1);
    CHAR16 *name = nullptr;
    // The two protocols differ in language codes: the newer takes tags such as "en-US", the older
    // three-letter codes such as "eng". A language the driver lacks must give EFI_UNSUPPORTED.
    EXPECT_EQ(n2->GetDriverName(n2, "en-US", &name), EFI_SUCCESS);
    EXPECT_EQ(n1->GetDriverName(n1, "eng", &name), EFI_SUCCESS);
    EXPECT_EQ(n2->GetDriverName(n2, "fr-FR", &name), EFI_UNSUPPORTED);
    // A null child asks for the name of the controller itself. Each driver that answers for a PCI
    // function adds one, so the total is a lower bound and not an exact count.
    for (EFI_HANDLE h : p.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID))
      if (n2->GetControllerName(n2, h, nullptr, "en", &name) == EFI_SUCCESS) ++named;
  }
  EXPECT_GE(named, 3);  // two displays and the NIC
}

// The console variables name only consoles the splitter was connected to:
// a display output made by a non-recursive connect of its controller is no
// console until that output is connected; "ErrOutDev" only when the
// drivers are set to write it.
TEST(ConsoleDrivers, VariablesNameOnlyConnectedConsoles) {
  // Expected results, case by case: the first gives neither variable, the second both ConOutDev
  // and ErrOutDev, the third ConOutDev alone.
  struct Case {
    const char *name;
    bool connectOutput;
    bool errOutDev;
  } cases[] = {{"output not connected", false, true}, {"output connected", true, true}, {"no ErrOutDev", true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Platform p;
    sim::devices::Devices devices(p);
    devices.AddDisplay();
    devices.SetConsoleDriverSettings({.errOutDev = c.errOutDev});
    devices.Install();
    p.RunBoot([&] {
      EFI_BOOT_SERVICES *bs = p.BootServices();
      // FALSE connects one level at a time. Connecting the root bridge brings up the PCI
      // functions, and connecting those makes the display output, but nothing is connected to the
      // output yet.
      bs->ConnectController(devices.RootBridge(), nullptr, nullptr, FALSE);
      for (EFI_HANDLE h : p.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID))
        bs->ConnectController(h, nullptr, nullptr, FALSE);
      auto outputs = p.Protocols().HandlesWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
      ASSERT_EQ(outputs.size(), 1u);
      // This one call separates the first case from the others: it lets the console drivers attach
      // to the output, after which the variables may name it.
      if (c.connectOutput) bs->ConnectController(outputs[0], nullptr, nullptr, FALSE);
    });
    EXPECT_EQ(p.Variables().Find(u"ConOutDev", EFI_GLOBAL_VARIABLE) != nullptr, c.connectOutput);
    EXPECT_EQ(p.Variables().Find(u"ErrOutDev", EFI_GLOBAL_VARIABLE) != nullptr, c.connectOutput && c.errOutDev);
  }
}

}  // namespace
}  // namespace sim_devices_test

namespace sim_devices_test {
namespace {

// Runs the same CD image through the controller in AHCI mode and in IDE mode. The mode may change
// the drive's path node and the Disk Info interface, but not the file that is read.
TEST(DeviceStacks, OpticalDriveServesTheElToritoImage) {
  sim::storage::FatLayout layout;
  layout.sizeBytes = 2ull << 20;
  // Matches the CD's block size, so the sectors of the file system line up with the blocks of the
  // drive.
  layout.bytesPerSector = 2048;
  auto fat = sim::storage::BuildFatVolume(layout, {{u"\\EFI\\BOOT\\BOOTX64.EFI", Pattern(9000, 31)}}, nullptr);
  ASSERT_TRUE(fat);
  // Places the FAT image at CD block 40. The CdRom node in the expected path repeats that start
  // and gives the length in blocks of 2048 bytes, which for a 2 MiB volume is 1024.
  auto iso = sim::storage::BuildEfiCdImage(*fat, 40);
  struct Case {
    bool ide;
    // Both cases attach the drive to port 2. In AHCI mode it appears as Sata(2), in IDE mode as
    // Atapi(1, 0).
    Bytes driveNode;
    EFI_GUID interface;
  } cases[] = {{false, nodes::Sata(2), EFI_DISK_INFO_AHCI_INTERFACE_GUID},
               {true, nodes::Atapi(1, 0), EFI_DISK_INFO_IDE_INTERFACE_GUID}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ide ? "IDE" : "AHCI");
    sim::Platform p;
    sim::devices::Devices devices(p);
    auto sata = devices.AddSata();
    // The mode is set through the controller's description, before ConnectInBoot installs it.
    sata.spec->ideMode = c.ide;
    sata.AddAtapi(2, {.backing = sim::storage::MakeMemoryDisk(iso, true)});
    ConnectInBoot(p, devices);
    Found fsys = OnlyFileSystem(p);
    ASSERT_TRUE(fsys.sfs);
    Bytes expect = sim::dp::Path(
        {sim::dp::PciRoot(0), sim::dp::Pci(0x17, 0), c.driveNode, nodes::CdRom(0, 40, fat->size() / 2048)});
    EXPECT_TRUE(sim::dp::Equal(PathOf(p, fsys.handle), sim::dp::AsPath(expect)))
        << sim::dp::ToText(PathOf(p, fsys.handle));
    std::vector<uint8_t> bytes;
    ASSERT_EQ(ReadThroughFileSystem(fsys.sfs, u"\\EFI\\BOOT\\BOOTX64.EFI", bytes), EFI_SUCCESS);
    EXPECT_EQ(bytes, Pattern(9000, 31));
    auto drive = p.Protocols().HandlesWith(EFI_DISK_INFO_PROTOCOL_GUID);
    ASSERT_EQ(drive.size(), 1u);
    auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(p.Protocols().Find(drive[0], EFI_BLOCK_IO_PROTOCOL_GUID));
    EXPECT_TRUE(bio->Media->RemovableMedia);
    EXPECT_EQ(bio->Media->BlockSize, 2048u);
    auto *info = static_cast<EFI_DISK_INFO_PROTOCOL *>(p.Protocols().Find(drive[0], EFI_DISK_INFO_PROTOCOL_GUID));
    EXPECT_TRUE(info->Interface == c.interface);
  }
}

// Builds an MBR disk with two formatted partitions and checks that the path of the first carries
// the disk's signature, since MBR partitions have no GUID of their own.
TEST(DeviceStacks, MbrDiskPartitionsCarryTheDiskSignature) {
  sim::storage::DiskSpec spec;
  spec.scheme = sim::storage::PartitionScheme::Mbr;
  spec.sizeBytes = 40ull << 20;
  spec.mbrSignature = 0x1234ABCD;
  sim::storage::PartitionSpec esp;
  esp.mbrType = 0xEF;
  esp.sizeBytes = 20ull << 20;
  esp.files = {{u"\\a.txt", {1, 2, 3}}};
  spec.partitions.push_back(esp);
  // Copies the first partition's settings, including its file, so both partitions hold a file
  // system and two handles are expected.
  sim::storage::PartitionSpec data = esp;
  data.mbrType = 0x0C;
  data.sizeBytes = 0;
  spec.partitions.push_back(data);
  auto image = sim::storage::BuildDisk(spec, nullptr);
  ASSERT_TRUE(image);
  sim::Platform p;
  sim::devices::Devices devices(p);
  devices.AddSata().AddDisk(0, {.backing = sim::storage::MakeMemoryDisk(*image)});
  ConnectInBoot(p, devices);
  auto handles = p.Protocols().HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 2u);
  // The 32-bit signature 0x1234ABCD in little-endian order; the other 12 bytes of the field are
  // zero.
  uint8_t sig[16] = {0xCD, 0xAB, 0x34, 0x12};
  // The first partition starts at sector 2048, and 20 MiB divided by 512 gives its 40960 sectors.
  Bytes first = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x17, 0), nodes::Sata(0),
                               nodes::HardDrive(1, 2048, 40960, sig, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR)});
  bool found = false;
  // One match among the two handles is enough, so their order does not matter.
  for (EFI_HANDLE h : handles) found = found || sim::dp::Equal(PathOf(p, h), sim::dp::AsPath(first));
  EXPECT_TRUE(found);
}

TEST(DeviceStacks, EmptyRemovableDriveAndRebootGiveFreshHandles) {
  sim::Platform p;
  sim::devices::Devices devices(p);
  // With no backing the drive exists but has no medium. It still gets a Block I/O handle, so that
  // software can see the slot, but no partition or file system handles.
  devices.AddXhci().AddMassStorage(1, {});  // card reader with no card
  ConnectInBoot(p, devices);
  auto disks = p.Protocols().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID);
  ASSERT_EQ(disks.size(), 1u);
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(p.Protocols().Find(disks[0], EFI_BLOCK_IO_PROTOCOL_GUID));
  EXPECT_FALSE(bio->Media->MediaPresent);
  EXPECT_TRUE(bio->Media->RemovableMedia);
  uint8_t block[512];
  EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, sizeof block, block), EFI_NO_MEDIA);
  EXPECT_TRUE(p.Protocols().HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).empty());

  p.Reboot();
  EXPECT_TRUE(p.Protocols().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).empty());  // not connected yet
  // ConnectAll is enough after a reboot; the test does not call Install a second time. One handle
  // again means the device came back once and not twice.
  p.RunBoot([&] { devices.ConnectAll(); });
  EXPECT_EQ(p.Protocols().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).size(), 1u);
}

// Uses a disk filled with 0xAB, which has neither a partition table nor a file system, so exactly
// one Block I/O handle is expected.
TEST(DeviceStacks, BlockIoChecksMediaIdAndRange) {
  std::vector<uint8_t> bytes(1u << 20, 0xAB);
  sim::Platform p;
  sim::devices::Devices devices(p);
  devices.AddSata().AddDisk(0, {.backing = sim::storage::MakeMemoryDisk(bytes)});
  ConnectInBoot(p, devices);
  auto disks = p.Protocols().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID);
  ASSERT_EQ(disks.size(), 1u);
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(p.Protocols().Find(disks[0], EFI_BLOCK_IO_PROTOCOL_GUID));
  const UINT32 id = bio->Media->MediaId;
  const EFI_LBA last = bio->Media->LastBlock;
  std::vector<uint8_t> buf(1024);
  // The disk has 2048 blocks, so last is 2047. Reading 1024 bytes at 2046 just fits, while the
  // same read at 2047 would need block 2048. The highest LBA checks that adding the block count
  // does not wrap round to 0 and pass the range check.
  struct Case {
    const char *what;
    UINT32 mediaId;
    EFI_LBA lba;
    UINTN size;
    EFI_STATUS expect;
  } cases[] = {{"last two blocks", id, last - 1, 1024, EFI_SUCCESS},
               {"past the end", id, last, 1024, EFI_INVALID_PARAMETER},
               {"lba far out", id, ~0ull, 512, EFI_INVALID_PARAMETER},
               {"partial block", id, 0, 100, EFI_BAD_BUFFER_SIZE},
               {"stale media id", id + 1, 0, 512, EFI_MEDIA_CHANGED}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bio->ReadBlocks(bio, c.mediaId, c.lba, c.size, buf.data()), c.expect);
  }
  // Comes from the first case, the one read that succeeds.
  EXPECT_EQ(buf[0], 0xAB);
  auto *dio = static_cast<EFI_DISK_IO_PROTOCOL *>(p.Protocols().Find(disks[0], EFI_DISK_IO_PROTOCOL_GUID));
  uint8_t three[3];
  // Disk I/O works in bytes: offsets 511 to 513 cross from block 0 into block 1, which Block I/O
  // could not read in one unaligned request.
  EXPECT_EQ(dio->ReadDisk(dio, id, 511, 3, three), EFI_SUCCESS);
  // Three bytes starting two bytes before the end would run one byte past the disk.
  EXPECT_EQ(dio->ReadDisk(dio, id, bytes.size() - 2, 3, three), EFI_INVALID_PARAMETER);
}

// Writes through the partition's Block I/O and reads the result from the backing store, which
// shows that the partition's start is added to the block number.
TEST(DeviceStacks, PartitionWritesLandInTheDiskAtThePartitionOffset) {
  sim::storage::DiskSpec spec;
  spec.sizeBytes = 8ull << 20;
  sim::storage::PartitionSpec part;
  // Leaves the partition without a file system, since the test overwrites its blocks directly.
  part.format = false;
  spec.partitions.push_back(part);
  auto image = sim::storage::BuildDisk(spec, nullptr);
  ASSERT_TRUE(image);
  // The test keeps this pointer while the device uses the same backing, so a write made through
  // the protocol can be seen here.
  auto disk = sim::storage::MakeMemoryDisk(*image);
  sim::Platform p;
  sim::devices::Devices devices(p);
  devices.AddSata().AddDisk(0, {.backing = disk});
  ConnectInBoot(p, devices);
  EFI_BLOCK_IO_PROTOCOL *partition = nullptr;
  for (EFI_HANDLE h : p.Protocols().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
    auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(p.Protocols().Find(h, EFI_BLOCK_IO_PROTOCOL_GUID));
    // The whole disk has Block I/O as well; the LogicalPartition flag tells the two apart.
    if (bio->Media->LogicalPartition) partition = bio;
  }
  ASSERT_TRUE(partition);
  std::vector<uint8_t> block = Pattern(512, 41);
  ASSERT_EQ(partition->WriteBlocks(partition, partition->Media->MediaId, 3, 512, block.data()), EFI_SUCCESS);
  std::vector<uint8_t> back(512);
  // Block 3 of a partition that starts at sector 2048 is disk sector 2051, byte offset 1050112.
  ASSERT_TRUE(disk->Read((2048 + 3) * 512, back.data(), back.size()));
  EXPECT_EQ(back, block);
  // Past the partition's end is refused even though the disk goes on.
  EXPECT_EQ(
      partition->WriteBlocks(partition, partition->Media->MediaId, partition->Media->LastBlock + 1, 512, block.data()),
      EFI_INVALID_PARAMETER);
}

// Claims the address range of a PCI function's BAR with two test handlers and then uses PCI I/O,
// so the values show which physical address each access reached.
TEST(DeviceStacks, MemoryBarAccessGoesThroughTheHardwareSeam) {
  sim::Platform p;
  sim::devices::Devices devices(p);
  sim::devices::PciFunctionSpec spec;
  spec.device = 0x1F;
  spec.function = 5;
  spec.baseClass = 0x0C;
  spec.subClass = 0x80;
  spec.barBase[0] = 0xFE010000;
  spec.barSize[0] = 0x1000;
  devices.AddPci(spec);
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  // The read handler answers with the low 16 bits of the address, which lets a read prove its own
  // target. The write handler records address and value in writes, which it captures by reference,
  // so the claim must be released before writes goes out of scope.
  int claim =
      hw::host::Registry::Instance().ClaimMmio(0xFE010000, 0x1000,
                                               {[](uint64_t address, unsigned) -> uint64_t { return address & 0xFFFF; },
                                                [&](uint64_t address, unsigned, uint64_t value) {
                                                  writes.push_back({address, value});
                                                }},
                                               "test device");
  ASSERT_NE(claim, 0);
  ConnectInBoot(p, devices);
  EFI_PCI_IO_PROTOCOL *io = nullptr;
  for (EFI_HANDLE h : p.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
    auto *candidate = static_cast<EFI_PCI_IO_PROTOCOL *>(p.Protocols().Find(h, EFI_PCI_IO_PROTOCOL_GUID));
    UINTN seg, bus, dev, fn;
    candidate->GetLocation(candidate, &seg, &bus, &dev, &fn);
    if (dev == 0x1F && fn == 5) io = candidate;
  }
  ASSERT_TRUE(io);
  UINT32 value = 0;
  // Offset 0x40 in BAR 0 is address 0xFE010040, and its low 16 bits come back as 0x0040.
  ASSERT_EQ(io->Mem.Read(io, EfiPciIoWidthUint32, 0, 0x40, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x0040u);
  UINT32 out = 0x12345678;
  ASSERT_EQ(io->Mem.Write(io, EfiPciIoWidthUint32, 0, 0x80, 1, &out), EFI_SUCCESS);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (std::pair<uint64_t, uint64_t>{0xFE010080, 0x12345678}));
  // Outside the BAR, or a BAR the function does not have: refused.
  EXPECT_EQ(io->Mem.Read(io, EfiPciIoWidthUint32, 0, 0xFFE, 1, &value), EFI_UNSUPPORTED);
  EXPECT_EQ(io->Mem.Read(io, EfiPciIoWidthUint32, 1, 0, 1, &value), EFI_UNSUPPORTED);
  // Configuration space: identity is read-only, the BAR reads back its address.
  UINT32 bar0 = 0;
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0x10, 1, &bar0), EFI_SUCCESS);
  EXPECT_EQ(bar0, 0xFE010000u);
  // The variable is used for the write and again for the read, so finding 0x8086 in it shows both
  // that the read took place and that the write had no effect.
  UINT16 vendor = 0x1234;
  io->Pci.Write(io, EfiPciIoWidthUint16, 0, 1, &vendor);
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0, 1, &vendor), EFI_SUCCESS);
  EXPECT_EQ(vendor, 0x8086);
  // Offset 0xFE is not aligned for a 32-bit access, and its four bytes would run past offset 0xFF.
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0xFE, 1, &bar0), EFI_UNSUPPORTED);
  hw::host::Registry::Instance().Release(claim);
}

// The file protocol's rules, on a host directory served as a volume.
TEST(FileProtocol, ReadOnlyVolumeAnswersAsFirmwareDoes) {
  TempDir dir;
  WriteFile(dir / "esp" / "EFI" / "BOOT" / "BOOTX64.EFI", Pattern(1000, 51));
  WriteFile(dir / "esp" / "EFI" / "notes.txt", Pattern(10, 52));
  sim::Platform p;
  sim::devices::Devices devices(p);
  devices.AddHostDirectory((dir / "esp").string());
  // Install alone is enough for the host directory: its volume is looked up without a ConnectAll.
  devices.Install();
  Found fsys = OnlyFileSystem(p);
  ASSERT_TRUE(fsys.sfs);
  // The vendor node carries a 4-byte index as its data, 0 for the one directory added here.
  uint32_t index = 0;
  Bytes expect = sim::dp::Path(
      {sim::dp::Vendor(HARDWARE_DEVICE_PATH, sim::devices::kHostDirectoryVendorGuid,
                       Bytes(reinterpret_cast<uint8_t *>(&index), reinterpret_cast<uint8_t *>(&index) + 4))});
  EXPECT_TRUE(sim::dp::Equal(PathOf(p, fsys.handle), sim::dp::AsPath(expect)));

  p.RunBoot([&] {
    EFI_FILE_PROTOCOL *root = nullptr, *efi = nullptr, *file = nullptr;
    ASSERT_EQ(fsys.sfs->OpenVolume(fsys.sfs, &root), EFI_SUCCESS);
    // Covers the ways to open a file on a read-only volume. A relative path with ".." inside the
    // volume resolves, but ".." above the root must not reach the host's files. Asking for write
    // access is refused as write-protected, while write without read is not a valid mode at all.
    struct OpenCase {
      const char16_t *path;
      UINT64 mode;
      EFI_STATUS expect;
    } opens[] = {
        {u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_FILE_MODE_READ, EFI_SUCCESS},
        {u"EFI\\boot\\..\\BOOT\\bootx64.efi", EFI_FILE_MODE_READ, EFI_SUCCESS},
        {u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, EFI_WRITE_PROTECTED},
        {u"\\EFI\\new.efi", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_WRITE_PROTECTED},
        {u"\\EFI\\missing.efi", EFI_FILE_MODE_READ, EFI_NOT_FOUND},
        {u"\\..\\..\\etc\\passwd", EFI_FILE_MODE_READ, EFI_NOT_FOUND},
        {u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_FILE_MODE_WRITE, EFI_INVALID_PARAMETER}};
    for (const auto &c : opens) {
      EFI_FILE_PROTOCOL *h = nullptr;
      EXPECT_EQ(root->Open(root, &h, c.path, c.mode, 0), c.expect) << sim::dp::Utf8(c.path);
      // The handle stays null when Open fails, so Close is called for successful opens alone.
      if (h) h->Close(h);
    }
    // Reading a file: position moves, reading at the end gives 0 bytes.
    ASSERT_EQ(root->Open(root, &file, u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    std::vector<uint8_t> buf(600);
    // n is both input and output, so it is set back to the buffer size before each read. The
    // 1000-byte file gives 600 bytes, then 400, then 0 with success, which is how the end of a
    // file is reported.
    UINTN n = buf.size();
    ASSERT_EQ(file->Read(file, &n, buf.data()), EFI_SUCCESS);
    EXPECT_EQ(n, 600u);
    n = buf.size();
    ASSERT_EQ(file->Read(file, &n, buf.data()), EFI_SUCCESS);
    EXPECT_EQ(n, 400u);
    n = buf.size();
    ASSERT_EQ(file->Read(file, &n, buf.data()), EFI_SUCCESS);
    EXPECT_EQ(n, 0u);
    UINT64 pos = 0;
    // The highest 64-bit value is a special position that means the end of the file, so
    // GetPosition then returns the file size, 1000.
    ASSERT_EQ(file->SetPosition(file, UINT64_MAX), EFI_SUCCESS);
    ASSERT_EQ(file->GetPosition(file, &pos), EFI_SUCCESS);
    EXPECT_EQ(pos, 1000u);
    n = 4;
    EXPECT_EQ(file->Write(file, &n, buf.data()), EFI_WRITE_PROTECTED);
    file->Close(file);

    // A directory reads one EFI_FILE_INFO per call, then size 0.
    ASSERT_EQ(root->Open(root, &efi, u"\\EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    std::vector<std::u16string> names;
    for (;;) {
      UINTN size = 0;
      // Asks for the size of the next entry first. Success with size 0 marks the end of the
      // directory; otherwise the call fails with the needed size and does not move on, so the Read
      // below gets the same entry.
      EFI_STATUS s = efi->Read(efi, &size, nullptr);
      if (s == EFI_SUCCESS && size == 0) break;
      ASSERT_EQ(s, EFI_BUFFER_TOO_SMALL);
      std::vector<uint8_t> info(size);
      ASSERT_EQ(efi->Read(efi, &size, info.data()), EFI_SUCCESS);
      auto *fi = reinterpret_cast<EFI_FILE_INFO *>(info.data());
      // The name follows the fixed part of the structure and ends with a zero, so it can be read
      // as a string from there.
      names.emplace_back(reinterpret_cast<const char16_t *>(info.data() + SIZE_OF_EFI_FILE_INFO));
      EXPECT_EQ(fi->Size, size);
      EXPECT_EQ((fi->Attribute & EFI_FILE_DIRECTORY) != 0, names.back() == u"BOOT");
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"BOOT", u"notes.txt"}));
    UINT64 dirPos = 0;
    EXPECT_EQ(efi->GetPosition(efi, &dirPos), EFI_UNSUPPORTED);
    // A directory cannot be positioned at an arbitrary entry; the one position that UEFI allows to
    // be set is 0, which starts the listing again.
    EXPECT_EQ(efi->SetPosition(efi, 5), EFI_UNSUPPORTED);
    efi->Close(efi);

    UINTN size = 0;
    ASSERT_EQ(root->GetInfo(root, &EFI_FILE_SYSTEM_INFO_ID, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> fsInfo(size);
    ASSERT_EQ(root->GetInfo(root, &EFI_FILE_SYSTEM_INFO_ID, &size, fsInfo.data()), EFI_SUCCESS);
    EXPECT_TRUE(reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(fsInfo.data())->ReadOnly);
    // An information type the volume does not know, which must be refused even though the buffer
    // is large enough for other types.
    const EFI_GUID unknown = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(root->GetInfo(root, &unknown, &size, fsInfo.data()), EFI_UNSUPPORTED);
    root->Close(root);
  });
}

// Adds one display and two keyboards on different buses, checks the three variables that list
// possible consoles, and then tries the input and graphics protocols behind them.
TEST(Consoles, ConsoleDeviceVariablesListEveryConsole) {
  sim::Platform p;
  sim::devices::Devices devices(p);
  devices.AddDisplay(true);
  devices.AddXhci().AddKeyboard(4);
  devices.AddPs2Keyboard();
  ConnectInBoot(p, devices);

  Bytes gop = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x02, 0), nodes::AcpiAdr(0x80010100)});
  Bytes usbKeyboard = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x14, 0), nodes::Usb(4, 0)});
  Bytes ps2 = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1F, 0), nodes::Acpi(EisaPnpId(0x0303), 0)});
  // Each node starts with type, subtype and a little-endian 16-bit length that includes the 4-byte
  // header. At an end node, the nodes gathered so far are closed with a full end node, so that the
  // instance can be compared with a path built by sim::dp::Path.
  auto instances = [](const std::vector<uint8_t> &multi) {
    // Split a multi-instance path at its end-instance nodes.
    std::vector<Bytes> out;
    Bytes current;
    for (size_t at = 0; at + 4 <= multi.size();) {
      uint16_t len = static_cast<uint16_t>(multi[at + 2] | (multi[at + 3] << 8));
      // Stops at a length that is too small or runs past the data. Without this a length of 0
      // would keep the loop in the same place for ever.
      if (len < 4 || at + len > multi.size()) break;
      if (multi[at] == END_DEVICE_PATH_TYPE) {
        Bytes end = sim::dp::End();
        current.insert(current.end(), end.begin(), end.end());
        out.push_back(current);
        current.clear();
      } else {
        current.insert(current.end(), multi.begin() + at, multi.begin() + at + len);
      }
      at += len;
    }
    return out;
  };
  const auto *conOut = p.Variables().Find(u"ConOutDev", EFI_GLOBAL_VARIABLE);
  const auto *errOut = p.Variables().Find(u"ErrOutDev", EFI_GLOBAL_VARIABLE);
  const auto *conIn = p.Variables().Find(u"ConInDev", EFI_GLOBAL_VARIABLE);
  ASSERT_TRUE(conOut && errOut && conIn);
  EXPECT_EQ(conOut->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(instances(conOut->data), std::vector<Bytes>{gop});
  EXPECT_EQ(errOut->data, conOut->data);
  auto in = instances(conIn->data);
  ASSERT_EQ(in.size(), 2u);
  // Either order is accepted, because the order depends on which keyboard was connected first.
  EXPECT_TRUE((in[0] == usbKeyboard && in[1] == ps2) || (in[0] == ps2 && in[1] == usbKeyboard));

  // Text input ex on both keyboards accepts a valid toggle state.
  auto handles = p.Protocols().HandlesWith(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 2u);
  for (EFI_HANDLE h : handles) {
    auto *ex =
        static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(p.Protocols().Find(h, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID));
    // The state must include the valid bit. The second call has the same lock key without that bit
    // and has to be refused.
    EFI_KEY_TOGGLE_STATE state = EFI_TOGGLE_STATE_VALID | EFI_NUM_LOCK_ACTIVE;
    EXPECT_EQ(ex->SetState(ex, &state), EFI_SUCCESS);
    state = EFI_NUM_LOCK_ACTIVE;
    EXPECT_EQ(ex->SetState(ex, &state), EFI_UNSUPPORTED);
    EFI_KEY_DATA key{};
    EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &key), EFI_NOT_READY);
  }
  // The display answers a whole-screen fill and refuses one past the edge.
  auto *g = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(p.Protocols().Find(
      p.Protocols().HandlesWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)[0], EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL black{};
  const UINTN w = g->Mode->Info->HorizontalResolution, h = g->Mode->Info->VerticalResolution;
  EXPECT_EQ(g->Blt(g, &black, EfiBltVideoFill, 0, 0, 0, 0, w, h, 0), EFI_SUCCESS);
  // The destination starts at column 1 with the full width w, so the fill would end one pixel
  // beyond the right edge.
  EXPECT_EQ(g->Blt(g, &black, EfiBltVideoFill, 0, 0, 1, 0, w, h, 0), EFI_INVALID_PARAMETER);
}

// A disk's name is the one its bus driver gives the child; the layered
// drivers holding its protocols (Disk I/O, partitions, FAT) give none, so a
// caller walking the BY_DRIVER opens falls through to the bus driver.
TEST(Consoles, DiskNamesComeFromTheBusDriver) {
  sim::storage::DiskSpec spec;
  spec.sizeBytes = 48ull << 20;
  spec.partitions.push_back({});
  auto image = sim::storage::BuildDisk(spec, nullptr);
  ASSERT_TRUE(image);
  sim::Platform p;
  sim::devices::Devices devices(p);
  devices.AddSata().AddDisk(0, {.backing = sim::storage::MakeMemoryDisk(*image), .model = "Samsung SSD 870 EVO"});
  devices.AddNvme().AddNamespace(1, {.backing = sim::storage::MakeMemoryDisk(*image)});
  ConnectInBoot(p, devices);
  // Returns an empty string both when the agent has no name protocol and when it gives no name for
  // this pair, so the checks below can treat the two alike.
  auto nameFrom = [&](EFI_HANDLE agent, EFI_HANDLE controller, EFI_HANDLE child) -> std::u16string {
    auto *n2 =
        static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(p.Protocols().Find(agent, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
    CHAR16 *name = nullptr;
    if (!n2 || n2->GetControllerName(n2, controller, child, "en-US", &name) != EFI_SUCCESS) return {};
    return name;
  };
  std::vector<std::u16string> childNames;
  for (EFI_HANDLE disk : p.Protocols().HandlesWith(EFI_DISK_INFO_PROTOCOL_GUID)) {
    p.RunBoot([&] {
      auto *bs = p.BootServices();
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
      UINTN count = 0;
      ASSERT_EQ(bs->OpenProtocolInformation(disk, &EFI_BLOCK_IO_PROTOCOL_GUID, &entries, &count), EFI_SUCCESS);
      for (UINTN i = 0; i < count; ++i) {
        // The agents that hold the disk's Block I/O as a driver are the layered ones, and each
        // must give no name for the disk.
        if (entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
          EXPECT_EQ(nameFrom(entries[i].AgentHandle, disk, nullptr), u"");
        }
      }
      bs->FreePool(entries);
      // The parent: the PCI controller that opened its PCI I/O for this child.
      for (EFI_HANDLE parent : p.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
        entries = nullptr;
        count = 0;
        // The information for a parent includes the opens made on behalf of children. An entry
        // whose controller handle is this disk identifies its bus driver, which is then asked with
        // the parent as controller and the disk as child.
        if (bs->OpenProtocolInformation(parent, &EFI_PCI_IO_PROTOCOL_GUID, &entries, &count) != EFI_SUCCESS) continue;
        for (UINTN i = 0; i < count; ++i)
          if ((entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && entries[i].ControllerHandle == disk)
            childNames.push_back(nameFrom(entries[i].AgentHandle, parent, disk));
        bs->FreePool(entries);
      }
    });
  }
  // Sorting removes any dependence on handle order. The SATA disk is named after the model it was
  // given, while the NVMe namespace, added without one, has a default name.
  std::sort(childNames.begin(), childNames.end());
  EXPECT_EQ(childNames, (std::vector<std::u16string>{u"Samsung SSD 870 EVO", u"Simulated NVMe SSD"}));
}

// The platform's LoadImage finds images through these devices, by the
// paths boot options store: a file on a FAT partition, and a network boot.
TEST(DeviceStacks, LoadImageThroughFileSystemAndLoadFile) {
  // The two images differ in their section contents, so each can be given its own behaviour. Their
  // different return codes, EFI_SUCCESS and EFI_ABORTED, then show which one was started.
  auto loader = sim::PeBuilder().Kind(sim::PeKind::Pe32Plus).AddSection(".text", Pattern(64, 61)).Build();
  auto netLoader = sim::PeBuilder().Kind(sim::PeKind::Pe32Plus).AddSection(".text", Pattern(64, 62)).Build();
  sim::storage::DiskSpec spec;
  spec.sizeBytes = 48ull << 20;
  sim::storage::PartitionSpec esp;
  esp.files = {{u"\\EFI\\BOOT\\BOOTX64.EFI", loader}};
  spec.partitions.push_back(esp);
  auto image = sim::storage::BuildDisk(spec, nullptr);
  ASSERT_TRUE(image);
  sim::Platform p;
  p.Images().SetBehaviour(loader, sim::ImageBehaviour::ReturnStatus(EFI_SUCCESS));
  p.Images().SetBehaviour(netLoader, sim::ImageBehaviour::ReturnStatus(EFI_ABORTED));
  sim::devices::Devices devices(p);
  devices.AddSata().AddDisk(0, {.backing = sim::storage::MakeMemoryDisk(*image)});
  devices.AddNic(0x1F, 6, {.image = netLoader});
  devices.Install();
  p.RunBoot([&] {
    devices.ConnectAll();
    Found fsys = OnlyFileSystem(p);
    ASSERT_TRUE(fsys.handle);
    // A stored boot path is the volume's own path followed by the file's path inside the volume.
    Bytes filePath = sim::dp::Append(PathOf(p, fsys.handle), sim::dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI"));
    EFI_HANDLE h = nullptr;
    auto *bs = p.BootServices();
    ASSERT_EQ(bs->LoadImage(TRUE, p.CoreImageHandle(), p.KeepPath(filePath), nullptr, 0, &h), EFI_SUCCESS);
    EXPECT_EQ(bs->StartImage(h, nullptr, nullptr), EFI_SUCCESS);

    auto lf = p.Protocols().HandlesWith(EFI_LOAD_FILE_PROTOCOL_GUID);
    ASSERT_EQ(lf.size(), 1u);
    h = nullptr;
    // The adapter's Load File path is used as it stands, with no file part. The boot policy is
    // TRUE, as network boot needs.
    ASSERT_EQ(bs->LoadImage(TRUE, p.CoreImageHandle(), PathOf(p, lf[0]), nullptr, 0, &h), EFI_SUCCESS);
    EXPECT_EQ(bs->StartImage(h, nullptr, nullptr), EFI_ABORTED);
  });
}

TEST(DeviceStacks, InstallOncePerBootAndSafeAfterTheDevicesAreGone) {
  sim::Platform p;
  {
    sim::devices::Devices devices(p);
    devices.AddSata();
    devices.Install();
    // The second call in the same boot must not add another root bridge.
    devices.Install();
    EXPECT_EQ(p.Protocols().HandlesWith(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID).size(), 1u);
  }
  p.Reboot();  // the per-boot set-up of the destroyed object does nothing
  EXPECT_TRUE(p.Protocols().HandlesWith(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID).empty());
}

// Puts a partitionless FAT volume on a stick behind an EHCI controller and checks that the path
// names device 0x1A, where the xHCI tests have 0x14.
TEST(DeviceStacks, EhciControllerCarriesItsOwnClassAndPaths) {
  sim::storage::FatLayout layout;
  layout.sizeBytes = 4ull << 20;
  auto vol = sim::storage::BuildFatVolume(layout, {{u"\\X.TXT", {1}}}, nullptr);
  ASSERT_TRUE(vol);
  sim::Platform p;
  sim::devices::Devices devices(p);
  devices.AddEhci().AddMassStorage(2, {.backing = sim::storage::MakeMemoryDisk(*vol)});
  ConnectInBoot(p, devices);
  Found fsys = OnlyFileSystem(p);
  ASSERT_TRUE(fsys.handle);
  Bytes expect = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1A, 0), nodes::Usb(2, 0)});
  EXPECT_TRUE(sim::dp::Equal(PathOf(p, fsys.handle), sim::dp::AsPath(expect)));
  bool ehci = false;
  for (EFI_HANDLE h : p.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
    auto *io = static_cast<EFI_PCI_IO_PROTOCOL *>(p.Protocols().Find(h, EFI_PCI_IO_PROTOCOL_GUID));
    uint8_t cc[3];
    // Three bytes from offset 0x09 are programming interface, subclass and base class, in that
    // order. The values 0x20, 0x03 and 0x0C mean a USB controller of the EHCI kind.
    io->Pci.Read(io, EfiPciIoWidthUint8, 0x09, 3, cc);
    ehci = ehci || (cc[2] == 0x0C && cc[1] == 0x03 && cc[0] == 0x20);
  }
  EXPECT_TRUE(ehci);
}

// What firmware reads and writes of an xHCI controller through its PCI I/O:
// capability registers, the extended capability list with the legacy
// support semaphores, and Run/Stop.
TEST(DeviceStacks, XhciRegistersThroughPciIo) {
  sim::Platform p;
  sim::devices::Devices devices(p);
  // A board's controller rather than qemu-xhci: its BIOS owns it through a
  // legacy support capability.
  using K = sim::devices::XhciCapability::Kind;
  // A capability length of 0x80 puts the operational registers at that offset, so the command
  // register is at 0x80 and the status register at 0x84. The two protocol entries split the 16
  // ports: USB 2 has ports 1 to 8, USB 3 has 9 to 16.
  devices.AddXhci().spec->xhci = {
      .capLength = 0x80,
      .maxPorts = 16,
      .contextSize64 = true,
      .capabilities = {{K::LegacySupport}, {K::Protocol, 2, 0, 1, 8}, {K::Protocol, 3, 0, 9, 8}}};
  ConnectInBoot(p, devices);
  EFI_PCI_IO_PROTOCOL *io = nullptr;
  for (EFI_HANDLE h : p.Protocols().HandlesWith(EFI_PCI_IO_PROTOCOL_GUID)) {
    auto *candidate = static_cast<EFI_PCI_IO_PROTOCOL *>(p.Protocols().Find(h, EFI_PCI_IO_PROTOCOL_GUID));
    uint8_t cc[3];
    candidate->Pci.Read(candidate, EfiPciIoWidthUint8, 0x09, 3, cc);
    // The same class and subclass as EHCI; programming interface 0x30 marks xHCI.
    if (cc[2] == 0x0C && cc[1] == 0x03 && cc[0] == 0x30) io = candidate;
  }
  ASSERT_TRUE(io);
  // Reads one register through BAR 0. A failed access is recorded and yields 0, so the caller
  // carries on with a defined value.
  auto read32 = [&](UINT64 offset) {
    UINT32 v = 0;
    EXPECT_EQ(io->Mem.Read(io, EfiPciIoWidthUint32, 0, offset, 1, &v), EFI_SUCCESS);
    return v;
  };
  auto write32 = [&](UINT64 offset, UINT32 v) {
    EXPECT_EQ(io->Mem.Write(io, EfiPciIoWidthUint32, 0, offset, 1, &v), EFI_SUCCESS);
  };
  UINT8 capLength = 0;
  ASSERT_EQ(io->Mem.Read(io, EfiPciIoWidthUint8, 0, 0, 1, &capLength), EFI_SUCCESS);
  EXPECT_EQ(capLength, 0x80);
  EXPECT_EQ(read32(0x04) & 0xFF, 64u);  // MaxSlots
  EXPECT_EQ(read32(0x04) >> 24, 16u);   // MaxPorts
  const uint32_t hcc1 = read32(0x10);
  EXPECT_TRUE(hcc1 & 0x4);  // 64-byte contexts

  // Walk the extended capabilities from xECP.
  std::vector<uint32_t> ids;
  uint32_t legacy = 0;
  // The upper half of the register holds the offset of the first capability in 32-bit words, hence
  // the factor 4. Each link is relative to the current entry, and 0 ends the list. The limit of 16
  // entries stops the walk if the links form a loop.
  for (uint32_t at = (hcc1 >> 16) * 4; at != 0 && ids.size() < 16;) {
    uint32_t cap = read32(at);
    ids.push_back(cap & 0xFF);
    if ((cap & 0xFF) == 1) legacy = at;
    uint32_t next = (cap >> 8) & 0xFF;
    at = next ? at + next * 4 : 0;
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 2}));
  ASSERT_NE(legacy, 0u);
  EXPECT_TRUE(read32(legacy) & (1u << 16));    // BIOS owned at power-on
  EXPECT_NE(read32(legacy + 4) & 0xFFFF, 0u);  // SMI enables
  // Hands the controller over as an operating system would: bit 16, the BIOS semaphore, is cleared
  // and bit 24, the system's own, is set. The next write turns off the SMI enables, which sit in
  // the register after it.
  write32(legacy, (read32(legacy) & ~(1u << 16)) | (1u << 24));
  write32(legacy + 4, 0);
  EXPECT_EQ(read32(legacy) & ((1u << 16) | (1u << 24)), 1u << 24);
  EXPECT_EQ(read32(legacy + 4), 0u);
  write32(legacy, 0xFFFFFFFF);  // the header's ID and link stay
  // The low half is the capability ID 1 and the link 4, meaning that the next capability is 16
  // bytes further on.
  EXPECT_EQ(read32(legacy) & 0xFFFF, 0x0401u);
  write32(0x00, 0);  // capability registers are read-only
  EXPECT_EQ(read32(0x00) & 0xFF, 0x80u);

  // Run/Stop clears HCHalted; a reset stops it again.
  EXPECT_EQ(read32(0x84) & 1, 1u);
  write32(0x80, 1);
  EXPECT_EQ(read32(0x84) & 1, 0u);
  write32(0x80, 2);
  // The reset bit clears itself once the reset is done, which here is by the time of the next
  // read.
  EXPECT_EQ(read32(0x80), 0u);
  EXPECT_EQ(read32(0x84) & 1, 1u);

  // A new boot powers the controller on again.
  p.Reboot();
  devices.Install();
  // Reads the register through the registry at its physical address, because after the reboot
  // nothing has been connected and io belongs to the earlier boot. The offset of the capability
  // found above still applies.
  auto v =
      static_cast<UINT32>(hw::host::Registry::Instance().Read(hw::host::AccessKind::MmioRead, 0xF7F00000 + legacy, 4));
  // The semaphore was cleared before the reboot, so finding it set shows that the register state
  // was built anew and not carried over.
  EXPECT_TRUE(v & (1u << 16));
  EXPECT_TRUE(hw::host::Registry::Instance().Unclaimed().empty());
}

}  // namespace
}  // namespace sim_devices_test
