// Device discovery and pairing: the bootable devices found this boot are
// paired with the stored options by the paths those options carry, and the
// devices no option names get firmware-managed options of their own.
#pragma once

#include "bootselect/options/boot_option_list.h"
#include "uefi/protocol/disk_info.h"

namespace bootselect {

inline constexpr EFI_GUID LegacyLocationNodeGuid = MakeGuid("1DB184AE-81F5-4E72-8544-2BAB0C2CAC5C");
inline constexpr EFI_GUID DeviceIdentityNodeGuid = MakeGuid("2D6447EF-3BC9-41A0-AC19-4D51D01B4CE6");

// Identity strings are built into buffers of this many characters.
inline constexpr UINTN IdentityCapacity = 1024;

#pragma pack(push, 1)
// Where a legacy device sits when it has no handle of its own.
struct LegacyLocationNode {
  VENDOR_DEVICE_PATH Vendor;
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 Class;
  UINT8 SubClass;
  UINT8 Instance;
};
#pragma pack(pop)
static_assert(sizeof(LegacyLocationNode) == 26);

// One instance of an option's path (a private copy ended by an end-entire
// node) against one device.
using BootDeviceMatcher = BOOLEAN (*)(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device);
// All must agree before a matching option is paired.
using MatchConfirmer = BOOLEAN (*)(const BootOption *Option, const BootDevice *Device);
// TRUE removes the device.
using BootDeviceFilter = BOOLEAN (*)(const BootDevice *Device);
// Characters of identity text written for the source's device; 0 for none.
using DeviceIdentityBuilder = UINTN (*)(const BootOption *Source, CHAR16 *Buffer, UINTN BufferChars);
// TRUE when it set or extended FilePath.
using BootOptionPathBuilder = BOOLEAN (*)(BootOption *Option);

BOOLEAN MatchWholeDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device);
BOOLEAN MatchHardDriveShortForm(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device);
BOOLEAN MatchFilePathShortForm(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device);
BOOLEAN MatchUsbClassWildcard(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device);
BOOLEAN MatchUriPath(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device);
BOOLEAN MatchBbsDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device);
BOOLEAN MatchLegacyLocationNode(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device);
BOOLEAN MatchLegacyLocationPath(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device);
BOOLEAN MatchDeviceIdentity(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device);

// The first identity builder that writes text.
UINTN BuildDeviceIdentity(const BootOption *Source, CHAR16 *Buffer, UINTN BufferChars);
// Every path builder in turn; the OR of their results.
BOOLEAN BuildBootOptionPath(BootOption *Option);
// FilePath grows by the whole of Path, end node included.
void AppendDevicePathToOption(BootOption *Option, const EFI_DEVICE_PATH_PROTOCOL *Path);

// 0, 1, 2, ... for consecutive BBS entries of one controller and class.
UINT8 BbsInstanceNumber(UINT16 Index, const BBS_TABLE *Entry);
// The PCI I/O handle at segment 0 and the entry's bus, device and function.
EFI_HANDLE FindPciHandleByLocation(const BBS_TABLE *Entry);

// ATA IDENTIFY data, and where its serial-number words sit (as stored,
// without byte swapping).
inline constexpr UINT32 AtaIdentifySize = 512;
inline constexpr UINTN AtaSerialOffset = 20;
inline constexpr UINTN AtaSerialLength = 20;
// The disk information of Disk when it reports the IDE or AHCI interface,
// or NULL: only those answer Identify with ATA IDENTIFY data.
EFI_DISK_INFO_PROTOCOL *AtaDiskInfo(EFI_HANDLE Disk);
// Identify into AtaIdentifySize bytes, zeroed first so a short answer
// leaves no stale bytes.
EFI_STATUS AtaIdentify(EFI_DISK_INFO_PROTOCOL *Info, UINT8 *Identify);

// A source record carrying only a device's link, for the identity builders.
BootOption DeviceAsSource(const BootDevice *Device);

}  // namespace bootselect
