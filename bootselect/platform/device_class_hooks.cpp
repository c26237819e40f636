// Boot options ranked by device class, the demotion of network options and
// the device filter, as the "Setup" choices of the platform ask.
#include "bootselect/platform/device_class_hooks.h"

#include "bootselect/core/boot_flow.h"
#include "bootselect/options/path_nodes.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/pci_io.h"
#include "zynboot/firmware_load_file.h"
#include "zynboot/platform_data.h"

namespace bootselect {

namespace {

// "Setup" bytes these hooks read.
constexpr UINTN UefiBootOffset = 0xF3A;
constexpr UINTN NetworkLastOffset = 0xF3C;
constexpr UINTN ShellBootOffset = 0xF3F;
constexpr UINTN OpticalBootOffset = 0xF40;
constexpr UINTN NetworkBootOffset = 0xF41;
constexpr UINTN UsbBootOffset = 0xF42;

// A class's index in the active table is its rank, so the order of entries is the boot preference.
// Both tables must list each DeviceClass value once, since a class left out would end up with rank
// 0xFFFF.
constexpr UINT32 DefaultRanks[] = {UefiOpticalUsb,  UefiOpticalSata,    NetworkDevice,    UefiHardDiskSata,
                                   UefiHardDiskUsb, BuiltInShellClass,  LegacyOpticalUsb, LegacyOpticalSata,
                                   LegacyNetwork,   LegacyHardDiskSata, LegacyUsbDisk};
// NetworkDevice moves from index 2 to 5, behind the other UEFI classes and the shell but still
// ahead of the legacy ones; LegacyNetwork moves from 8 to 10, the very end.
constexpr UINT32 NetworkLastRanks[] = {UefiOpticalUsb,     UefiOpticalSata, UefiHardDiskSata, UefiHardDiskUsb,
                                       BuiltInShellClass,  NetworkDevice,   LegacyOpticalUsb, LegacyOpticalSata,
                                       LegacyHardDiskSata, LegacyUsbDisk,   LegacyNetwork};
constexpr UINT32 RankCount = sizeof(DefaultRanks) / sizeof(DefaultRanks[0]);
// AssignDeviceClassTags walks whichever table it picked with the one RankCount, so unequal lengths
// would read past the shorter table.
static_assert(RankCount == sizeof(NetworkLastRanks) / sizeof(NetworkLastRanks[0]));
// Serves both as "no class found" from ClassBehind and as the rank of a class missing from the
// table. It must fit in 16 bits, because the rank is shifted into the upper half of Tag.
constexpr UINT32 UnrankedClass = 0xFFFF;

// Reads "Setup" and copies the bytes at Offsets into Values; FALSE (and
// Values untouched) when it cannot be read. Bytes past a shorter variable
// read as 0.
BOOLEAN ReadSetupBytes(const UINTN *Offsets, UINT8 *Values, UINTN Count) {
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  if (rt == nullptr) return FALSE;
  auto *setup = static_cast<UINT8 *>(PoolAllocZeroed(SetupVariableSize));
  if (setup == nullptr) return FALSE;
  UINTN size = SetupVariableSize;
  // A variable larger than SetupVariableSize makes GetVariable fail with EFI_BUFFER_TOO_SMALL, so
  // it counts as unreadable rather than being cut short.
  const BOOLEAN read = EFI_ERROR(rt->GetVariable(u"Setup", &SetupVariableGuid, nullptr, &size, setup)) ? FALSE : TRUE;
  if (read) {
    for (UINTN i = 0; i < Count; ++i) Values[i] = setup[Offsets[i]];
  }
  PoolRelease(setup);
  return read;
}

// An unreadable "Setup" gives FALSE, which leaves the default order in force.
BOOLEAN NetworkRankedLast() {
  constexpr UINTN offsets[] = {NetworkLastOffset};
  UINT8 value = 0;
  return ReadSetupBytes(offsets, &value, 1) && value != 0 ? TRUE : FALSE;
}

BOOLEAN IsLegacyType(const BootOption *Option, BOOLEAN Legacy, UINT16 Type) {
  return Legacy && Option->BbsEntry != nullptr && Option->BbsEntry->DeviceType == Type ? TRUE : FALSE;
}

// The class a SATA or USB connection gives, looking from each such node
// on; UnrankedClass when none decides.
UINT32 ClassBehind(const EFI_DEVICE_PATH_PROTOCOL *Path, const BootOption *Option, BOOLEAN Legacy, BOOLEAN Usb) {
  const UINT8 connection = Usb ? MSG_USB_DP : MSG_SATA_DP;
  const UINT32 optical =
      Usb ? (Legacy ? LegacyOpticalUsb : UefiOpticalUsb) : (Legacy ? LegacyOpticalSata : UefiOpticalSata);
  const UINT32 disk =
      Usb ? (Legacy ? LegacyUsbDisk : UefiHardDiskUsb) : (Legacy ? LegacyHardDiskSata : UefiHardDiskSata);
  // The media tests start at the connection node, so a CD-ROM or hard drive node ahead of it does
  // not count. Optical is tested before disk and wins if both match. For a UEFI option the
  // IsLegacyType tests are all FALSE, so only path nodes decide.
  for (const EFI_DEVICE_PATH_PROTOCOL *node = FindPathNode(Path, MESSAGING_DEVICE_PATH, connection); node != nullptr;
       node = FindPathNode(NextPathNode(node), MESSAGING_DEVICE_PATH, connection)) {
    if (PathHasNode(node, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP)) return optical;
    if (IsLegacyType(Option, Legacy, BBS_CDROM)) return optical;
    if (PathHasNode(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) return disk;
    if (IsLegacyType(Option, Legacy, BBS_HARDDISK)) return disk;
    // Floppies count as disks on USB only; behind a SATA node a floppy type decides nothing and
    // the search goes on.
    if (Usb && IsLegacyType(Option, Legacy, BBS_FLOPPY)) return disk;
  }
  return UnrankedClass;
}

BOOLEAN HasShellVendorNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = FindPathNode(Path, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP); node != nullptr;
       node = FindPathNode(NextPathNode(node), MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP)) {
    // A node too short to hold the GUID is passed over, as the copy below would read beyond it.
    if (DevicePathNodeLength(node) < sizeof(VENDOR_DEVICE_PATH)) continue;
    EFI_GUID guid;
    // Copied out rather than read in place, since device path nodes carry no alignment guarantee.
    common::CopyBytes(&guid, reinterpret_cast<const UINT8 *>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(guid));
    if (guid == FirmwareLoadFileNode.Guid) return TRUE;
  }
  return FALSE;
}

// Whether the platform's USB policy keeps legacy USB boot devices: so when
// its protocol is absent or its mode byte is 0 or 2.
BOOLEAN UsbPolicyAllowsLegacyUsb() {
  EFI_BOOT_SERVICES *bs = BootServices();
  void *interface = nullptr;
  if (bs == nullptr || EFI_ERROR(bs->LocateProtocol(&UsbPolicyProtocolGuid, nullptr, &interface)) ||
      interface == nullptr) {
    return TRUE;
  }
  // The interface points to a pointer to the record, not to the record itself, hence the second
  // dereference.
  const UINT8 *record = *static_cast<UINT8 *const *>(interface);
  if (record == nullptr) return TRUE;
  const UINT8 mode = record[UsbPolicyModeOffset];
  return mode == 0 || mode == 2 ? TRUE : FALSE;
}

// Indexes the byte array both filters receive; the offsets array in PlatformDeviceFilter must keep
// this same order.
enum SetupFilterByte : UINTN { UefiBoot, ShellBoot, OpticalBoot, NetworkBoot, UsbBoot, FilterByteCount };

BOOLEAN FilterUefiDevice(const BootDevice *Device, const UINT8 *Bytes) {
  if (Bytes[UefiBoot] == 0) return TRUE;
  const EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(Device->DeviceHandle);
  if (path == nullptr) return TRUE;
  // The MAC test returns at once, so a USB network adapter follows NetworkBoot alone: with UsbBoot
  // 0 and NetworkBoot 1 it stays.
  if (PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP)) return Bytes[NetworkBoot] == 0 ? TRUE : FALSE;
  if (PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
      PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP)) {
    return Bytes[UsbBoot] == 0 ? TRUE : FALSE;
  }
  const EFI_DEVICE_PATH_PROTOCOL *usb = FindPathNode(path, MESSAGING_DEVICE_PATH, MSG_USB_DP);
  // Unlike the tests above, this one falls through when USB boot is on, so the optical and shell
  // checks still apply.
  if (usb != nullptr && PathHasNode(usb, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) && Bytes[UsbBoot] == 0) return TRUE;
  // No UsbBoot test applies to a CD-ROM behind a plain USB node, so OpticalBoot decides for it.
  if (PathHasNode(path, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP) && Bytes[OpticalBoot] == 0) return TRUE;
  if (HasShellVendorNode(path)) return Bytes[ShellBoot] == 0 ? TRUE : FALSE;
  return FALSE;
}

// The tests add up: a USB CD-ROM stays only if UsbBoot and OpticalBoot are both nonzero and the
// USB policy allows it.
BOOLEAN FilterLegacyDevice(const BBS_TABLE *Entry, const UINT8 *Bytes, BOOLEAN LegacyUsbAllowed) {
  const BOOLEAN usb = Entry->Class == PCI_CLASS_SERIAL_BUS && Entry->SubClass == PCI_SUBCLASS_USB;
  if (Bytes[NetworkBoot] == 0 && Entry->Class == PCI_CLASS_NETWORK) return TRUE;
  if (usb && (Bytes[UsbBoot] == 0 || !LegacyUsbAllowed)) return TRUE;
  if (Bytes[OpticalBoot] == 0 && Entry->DeviceType == BBS_CDROM) return TRUE;
  return FALSE;
}

}  // namespace

UINT32 DeviceClassOf(const BootOption *Option) {
  if (Option == nullptr) return UefiHardDiskSata;
  // The shell is recognised from the option's own file path, before the legacy test; the later
  // checks use the path of the device handle instead.
  if (Option->FilePath != nullptr && StartsWithShellNode(Option->FilePath, Option->FilePathLength)) {
    return BuiltInShellClass;
  }
  const BOOLEAN legacy = IsLegacyOption(Option);
  // An unpaired legacy placeholder has no BBS entry to read.
  if (legacy && Option->BbsEntry == nullptr) return LegacyHardDiskSata;
  if (const EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(Option->DeviceHandle)) {
    // SATA is tried before USB, and the network only after both, so a path with a MAC node gets
    // NetworkDevice only if neither connection gave a class.
    if (UINT32 c = ClassBehind(path, Option, legacy, FALSE); c != UnrankedClass) return c;
    if (UINT32 c = ClassBehind(path, Option, legacy, TRUE); c != UnrankedClass) return c;
    if (PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP)) return NetworkDevice;
  }
  // Stands outside the path block because a legacy network entry may have no device path and is
  // then known only by its BBS type.
  if (IsLegacyType(Option, legacy, BBS_EMBED_NETWORK)) return LegacyNetwork;
  return legacy ? LegacyHardDiskSata : UefiHardDiskSata;
}

EFI_STATUS AssignDeviceClassTags() {
  for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    const UINT32 deviceClass = DeviceClassOf(option);
    const UINT32 *ranks = NetworkRankedLast() ? NetworkLastRanks : DefaultRanks;
    UINT32 rank = UnrankedClass;
    for (UINT32 i = 0; i < RankCount; ++i) {
      if (ranks[i] == deviceClass) {
        rank = i;
        break;
      }
    }
    // Rank in the high half makes a comparison of tags order by rank first. NetworkDevice (4) gets
    // 0x00020004 by default and 0x00050004 when the network is ranked last.
    option->Tag = (rank << 16) | deviceClass;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DemoteNetworkOptions() {
  if (!NetworkRankedLast()) return EFI_SUCCESS;
  for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    if (PathHasNode(HandlePath(option->DeviceHandle), MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP) ||
        IsLegacyType(option, IsLegacyOption(option), BBS_EMBED_NETWORK)) {
      // Only Priority changes here; the option keeps its place in the list and its Tag.
      option->Priority = UnplacedPriority;
    }
  }
  return EFI_SUCCESS;
}

BOOLEAN PlatformDeviceFilter(const BootDevice *Device) {
  if (Device == nullptr) return FALSE;
  const BOOLEAN legacyUsbAllowed = UsbPolicyAllowsLegacyUsb();
  constexpr UINTN offsets[FilterByteCount] = {UefiBootOffset, ShellBootOffset, OpticalBootOffset, NetworkBootOffset,
                                              UsbBootOffset};
  UINT8 bytes[FilterByteCount] = {};
  // Unreadable, every kind counts as turned off.
  (void)ReadSetupBytes(offsets, bytes, FilterByteCount);
  if (Device->BbsEntry == nullptr) return FilterUefiDevice(Device, bytes);
  return FilterLegacyDevice(Device->BbsEntry, bytes, legacyUsbAllowed);
}

}  // namespace bootselect
