// Pairing of the devices found this boot with the options already known:
// each instance of an option's path must be accepted by one of the
// matchers, and the confirmers must agree, before an option is linked to a
// device.
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/option_discovery.h"
#include "bootselect/options/option_naming.h"
#include "bootselect/options/path_nodes.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/simple_file_system.h"

namespace bootselect {

namespace {

// Nodes are packed and may start at any address, so their fields are read through this view or
// from a copy instead of a cast structure.
const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node); }

// A node too short for its header would stall the walk, so it counts as an end too. Where a proper
// end is required, IsDevicePathEndType has to be asked instead.
BOOLEAN IsWalkEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (IsDevicePathEndType(Node) || DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) ? TRUE : FALSE;
}

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType, UINTN MinLength) {
  return (Node->Type == Type && Node->SubType == SubType && DevicePathNodeLength(Node) >= MinLength) ? TRUE : FALSE;
}

BOOLEAN IsVendorNode(const EFI_DEVICE_PATH_PROTOCOL *Node, const EFI_GUID &Guid, UINTN MinLength) {
  // MinLength must cover the header and the GUID, because the copy below relies on this check
  // alone.
  if (!IsNode(Node, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, MinLength)) return FALSE;
  EFI_GUID guid;
  common::CopyBytes(&guid, Bytes(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(guid));
  return guid == Guid ? TRUE : FALSE;
}

UINT16 Field16(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Offset) {
  // The value is put together from its low byte first, so 34 12 reads as 0x1234. The caller must
  // have checked that the node reaches Offset + 2.
  return static_cast<UINT16>(Bytes(Node)[Offset] | (Bytes(Node)[Offset + 1] << 8));
}

const EFI_BLOCK_IO_MEDIA *BlockMedia(EFI_HANDLE Handle) {
  auto *blockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle, EFI_BLOCK_IO_PROTOCOL_GUID);
  return blockIo != nullptr ? blockIo->Media : nullptr;
}

const EFI_DEVICE_PATH_PROTOCOL *LastMessagingNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; node != nullptr && !IsWalkEnd(node);
       node = NextDevicePathNode(node)) {
    if (node->Type == MESSAGING_DEVICE_PATH) last = node;
  }
  return last;
}

BOOLEAN FileOpens(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *FileNode) {
  return EFI_ERROR(OpenFileNodeReadOnly(Handle, FileNode)) ? FALSE : TRUE;
}

// Device must have a BBS entry; both callers check that before they come here.
BOOLEAN LocationMatches(const EFI_DEVICE_PATH_PROTOCOL *Node, const BootDevice *Device, BOOLEAN BusZero) {
  if (!IsVendorNode(Node, LegacyLocationNodeGuid, sizeof(LegacyLocationNode))) return FALSE;
  LegacyLocationNode location;
  common::CopyBytes(&location, Node, sizeof(location));
  const BBS_TABLE *entry = Device->BbsEntry;
  // With BusZero the entry's own bus is left out of the comparison: a device on bus 3 then matches
  // a node holding bus 0 and not one holding bus 3.
  UINT8 bus = BusZero ? 0 : static_cast<UINT8>(entry->Bus);
  return (location.Bus == bus && location.Device == static_cast<UINT8>(entry->Device) &&
          location.Function == static_cast<UINT8>(entry->Function) && location.Class == entry->Class &&
          location.SubClass == entry->SubClass && location.Instance == BbsInstanceNumber(Device->BbsIndex, entry))
             ? TRUE
             : FALSE;
}

BOOLEAN IdentityEquals(const EFI_DEVICE_PATH_PROTOCOL *Node, const CHAR16 *Text, UINTN Length) {
  // The terminator is compared as well, so a text that merely begins with the other one does not
  // match: "AB" needs exactly 6 bytes behind the vendor header. The node must be at least that
  // header long, or the subtraction below wraps; IsVendorNode has ensured it.
  UINTN textBytes = (Length + 1) * sizeof(CHAR16);
  if (DevicePathNodeLength(Node) - sizeof(VENDOR_DEVICE_PATH) != textBytes) return FALSE;
  return common::CompareBytes(Bytes(Node) + sizeof(VENDOR_DEVICE_PATH), Text, textBytes) == 0 ? TRUE : FALSE;
}

// A device from the BBS table may be paired with a legacy option and no other kind. Devices
// without a BBS index are not restricted here.
BOOLEAN ConfirmLegacyPairing(const BootOption *Option, const BootDevice *Device) {
  if (Device->BbsIndex == NoBbsIndex) return TRUE;
  return IsLegacyOption(Option);
}

// One acceptance is enough, so the order settles how much work is done and not the answer.
// MatchDeviceIdentity, which may have to query the drive, is reached when the others have refused.
constexpr BootDeviceMatcher BootDeviceMatchers[] = {
    MatchWholeDevicePath, MatchHardDriveShortForm, MatchFilePathShortForm,  MatchUsbClassWildcard, MatchUriPath,
    MatchBbsDeviceType,   MatchLegacyLocationNode, MatchLegacyLocationPath, MatchDeviceIdentity,
};

constexpr MatchConfirmer MatchConfirmers[] = {ConfirmLegacyPairing};

BOOLEAN InstanceAccepted(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device) {
  for (BootDeviceMatcher matcher : BootDeviceMatchers) {
    if (matcher(Instance, Device)) return TRUE;
  }
  return FALSE;
}

// Every instance of the device path at Path is accepted. A copy that cannot
// be made counts the rest as accepted.
BOOLEAN PathAccepted(EFI_DEVICE_PATH_PROTOCOL *Path, const BootDevice *Device) {
  if (!DpIsWellFormed(Path)) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *cursor = Path;
  while (cursor != nullptr) {
    UINTN size = 0;
    // The instance is a copy that belongs to this loop, and it is released before the verdict is
    // acted on so that the early return does not leak it. The call also moves cursor on, to null
    // after the last instance.
    EFI_DEVICE_PATH_PROTOCOL *instance = DpNextInstance(&cursor, &size);
    if (instance == nullptr) return TRUE;
    BOOLEAN accepted = InstanceAccepted(instance, Device);
    PoolRelease(instance);
    if (!accepted) return FALSE;
  }
  return TRUE;
}

// FilePath may hold several device paths one behind the other, FilePathLength bytes in total. For
// a firmware-created option each of them must be accepted; for other options the first one
// decides.
BOOLEAN OptionMatches(const BootOption *Option, const BootDevice *Device) {
  if (Option->FilePath == nullptr || Option->FilePathLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
  auto *bytes = reinterpret_cast<UINT8 *>(Option->FilePath);
  UINTN offset = 0;
  for (;;) {
    auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset);
    if (!PathAccepted(path, Device)) return FALSE;
    if (!Option->FirmwareCreated) return TRUE;
    UINTN size = DpSize(path);
    // A size of 0 would repeat the same path forever, and a larger one than is left would make the
    // next subtraction wrap. With 60 bytes and a first path of 40, offset becomes 40 and the
    // second path may take up to 20.
    if (size == 0 || size > Option->FilePathLength - offset) return FALSE;
    offset += size;
    // A rest too small for a node header cannot be another path and is ignored.
    if (Option->FilePathLength - offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return TRUE;
  }
}

BOOLEAN Confirmed(const BootOption *Option, const BootDevice *Device) {
  for (MatchConfirmer confirmer : MatchConfirmers) {
    if (!confirmer(Option, Device)) return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOLEAN MatchWholeDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device) {
  if (Device->DeviceHandle == nullptr) return FALSE;
  // LocateDevicePath moves this pointer to the first node it could not resolve; the nodes of
  // Instance stay untouched.
  auto *cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Instance);
  EFI_HANDLE found = nullptr;
  if (EFI_ERROR(BootServices()->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &cursor, &found))) return FALSE;
  if (found != Device->DeviceHandle) return FALSE;
  // The rest may name a file on the device but no further hardware. If the partition in the
  // option's path is absent, the disk's handle is found with the hard drive node left over, and
  // the disk must not pass for its partition.
  return (IsDevicePathEndType(cursor) || IsNode(cursor, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 4) ||
          IsNode(cursor, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 4))
             ? TRUE
             : FALSE;
}

BOOLEAN MatchHardDriveShortForm(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device) {
  if (!IsNode(Instance, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH))) return FALSE;
  if (Device->DeviceHandle == nullptr) return FALSE;
  const EFI_BLOCK_IO_MEDIA *media = BlockMedia(Device->DeviceHandle);
  // A hard drive node describes a partition, so handles of whole disks are turned away before
  // their paths are looked at.
  if (media == nullptr || !media->LogicalPartition) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *last = DpLastNode(HandlePath(Device->DeviceHandle));
  if (last == nullptr || !IsNode(last, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH))) {
    return FALSE;
  }
  HARDDRIVE_DEVICE_PATH wanted;
  HARDDRIVE_DEVICE_PATH present;
  common::CopyBytes(&wanted, Instance, sizeof(wanted));
  common::CopyBytes(&present, last, sizeof(present));
  // Number, signature type and signature identify the partition. Its start and size are not
  // compared, so a difference there does not prevent a match.
  if (wanted.PartitionNumber != present.PartitionNumber || wanted.SignatureType != present.SignatureType ||
      common::CompareBytes(wanted.Signature, present.Signature, sizeof(wanted.Signature)) != 0) {
    return FALSE;
  }
  // The right partition is not enough: the file named further on must open as well, and a path
  // without a file node is refused.
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Instance; !IsWalkEnd(node); node = NextDevicePathNode(node)) {
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, sizeof(EFI_DEVICE_PATH_PROTOCOL))) {
      return FileOpens(Device->DeviceHandle, node);
    }
  }
  return FALSE;
}

BOOLEAN MatchFilePathShortForm(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device) {
  if (!IsNode(Instance, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, sizeof(EFI_DEVICE_PATH_PROTOCOL))) return FALSE;
  if (Device->DeviceHandle == nullptr) return FALSE;
  // The path names no device at all, so a device on which the file opens is accepted. When several
  // hold it, the first in the device list gets the option.
  return FileOpens(Device->DeviceHandle, Instance);
}

BOOLEAN MatchUsbClassWildcard(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device) {
  if (!IsNode(Instance, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH))) return FALSE;
  USB_CLASS_DEVICE_PATH wanted;
  common::CopyBytes(&wanted, Instance, sizeof(wanted));
  // 0xFFFF and 0xFF stand for any value in this node. A node that narrows down even one of the
  // five fields is not handled by this matcher.
  if (wanted.VendorId != 0xFFFF || wanted.ProductId != 0xFFFF || wanted.DeviceClass != 0xFF ||
      wanted.DeviceSubClass != 0xFF || wanted.DeviceProtocol != 0xFF) {
    return FALSE;
  }
  // With all fields open, a USB node anywhere along the device's path is enough.
  for (const EFI_DEVICE_PATH_PROTOCOL *node = HandlePath(Device->DeviceHandle); node != nullptr && !IsWalkEnd(node);
       node = NextDevicePathNode(node)) {
    if (node->Type == MESSAGING_DEVICE_PATH &&
        (node->SubType == MSG_USB_DP || node->SubType == MSG_USB_CLASS_DP || node->SubType == MSG_USB_WWID_DP)) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN MatchUriPath(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device) {
  const EFI_DEVICE_PATH_PROTOCOL *devicePath = HandlePath(Device->DeviceHandle);
  const EFI_DEVICE_PATH_PROTOCOL *wanted = LastMessagingNode(Instance);
  const EFI_DEVICE_PATH_PROTOCOL *present = LastMessagingNode(devicePath);
  if (wanted == nullptr || present == nullptr || wanted->SubType != MSG_URI_DP || present->SubType != MSG_URI_DP) {
    return FALSE;
  }
  UINTN presentLength = DevicePathNodeLength(present);
  // When the URI node is the very first node, the option is in short form and has no hardware or
  // network part to compare.
  if (wanted == Instance) {
    // A bare header is an empty URI, and a device with an empty URI takes the option whatever its
    // address is.
    if (presentLength == sizeof(EFI_DEVICE_PATH_PROTOCOL)) return TRUE;
    return (DevicePathNodeLength(wanted) == presentLength && common::CompareBytes(wanted, present, presentLength) == 0)
               ? TRUE
               : FALSE;
  }
  const EFI_DEVICE_PATH_PROTOCOL *a = Instance;
  const EFI_DEVICE_PATH_PROTOCOL *b = devicePath;
  while (!IsWalkEnd(a) && !IsWalkEnd(b)) {
    UINTN lengthA = DevicePathNodeLength(a);
    UINTN lengthB = DevicePathNodeLength(b);
    BOOLEAN same = (lengthA == lengthB && common::CompareBytes(a, b, lengthA) == 0) ? TRUE : FALSE;
    // Two differences are tolerated between nodes of the same type: the contents of an IPv4 or
    // IPv6 node, and a URI where the device's own node is empty. IPv4 against IPv6 still fails, as
    // the subtypes differ.
    if (!same) {
      if (a->Type != b->Type || a->SubType != b->SubType || a->Type != MESSAGING_DEVICE_PATH) return FALSE;
      BOOLEAN address = (a->SubType == MSG_IPv4_DP || a->SubType == MSG_IPv6_DP) ? TRUE : FALSE;
      BOOLEAN openUri = (a->SubType == MSG_URI_DP && lengthB == sizeof(EFI_DEVICE_PATH_PROTOCOL)) ? TRUE : FALSE;
      if (!address && !openUri) return FALSE;
    }
    a = NextDevicePathNode(a);
    b = NextDevicePathNode(b);
  }
  // Both walks must stop at a proper end node. This refuses a path that merely begins with the
  // other one, and one cut short by a malformed node.
  return (IsDevicePathEndType(a) && IsDevicePathEndType(b)) ? TRUE : FALSE;
}

BOOLEAN MatchBbsDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device) {
  if (Instance->Type != BBS_DEVICE_PATH || DevicePathNodeLength(Instance) < 6 || Device->BbsEntry == nullptr) {
    return FALSE;
  }
  // Bytes 4 and 5 hold the device type, which is why 6 bytes are required above. Nothing else is
  // compared, so the node fits each BBS device of that type.
  return Field16(Instance, 4) == Device->BbsEntry->DeviceType ? TRUE : FALSE;
}

BOOLEAN MatchLegacyLocationNode(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device) {
  if (Device->BbsEntry == nullptr) return FALSE;
  return LocationMatches(Instance, Device, FALSE);
}

BOOLEAN MatchLegacyLocationPath(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device) {
  // This form is for BBS devices without a handle. The part of the path that the firmware knows is
  // resolved first, and the location node is expected right behind it.
  if (Device->DeviceHandle != nullptr || Device->BbsEntry == nullptr) return FALSE;
  auto *cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Instance);
  EFI_HANDLE found = nullptr;
  if (EFI_ERROR(BootServices()->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &cursor, &found))) return FALSE;
  // With nothing left over there is no location node to compare. The handle found is not used;
  // what counts is where cursor stopped.
  if (IsWalkEnd(cursor)) return FALSE;
  return LocationMatches(cursor, Device, TRUE);
}

BOOLEAN MatchDeviceIdentity(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDevice *Device) {
  if (!IsVendorNode(Instance, DeviceIdentityNodeGuid, sizeof(VENDOR_DEVICE_PATH))) return FALSE;
  auto *text = static_cast<CHAR16 *>(PoolAllocZeroed(IdentityCapacity * sizeof(CHAR16)));
  if (text == nullptr) return FALSE;
  BootOption source = DeviceAsSource(Device);
  UINTN length = BuildDeviceIdentity(&source, text, IdentityCapacity);
  BOOLEAN matched = (length != 0 && IdentityEquals(Instance, text, length)) ? TRUE : FALSE;
  // BuildDeviceIdentity stops at its first success, so a serial or controller name can hide the
  // BBS name. This second try lets a node that holds the BBS name find its device too.
  if (!matched && Device->BbsIndex != NoBbsIndex) {
    length = NameFromBbsEntry(&source, text, IdentityCapacity);
    matched = (length != 0 && IdentityEquals(Instance, text, length)) ? TRUE : FALSE;
  }
  PoolRelease(text);
  return matched;
}

EFI_STATUS MatchDevicesToBootOptions() {
  for (BootDevice *device = Devices().Head; device != nullptr;) {
    // The successor is fetched first, because device may be removed from the list before the loop
    // moves on.
    BootDevice *nextDevice = device->Forward;
    BOOLEAN paired = FALSE;
    BOOLEAN removed = FALSE;
    for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
      // An option that already has a device is passed over, so among several fitting devices the
      // earliest in the list wins.
      if (option->IsGroupHeader || option->BbsEntry != nullptr || option->DeviceHandle != nullptr) continue;
      if (!OptionMatches(option, device) || !Confirmed(option, device)) continue;
      option->BbsEntry = device->BbsEntry;
      option->BbsIndex = device->BbsIndex;
      option->DeviceHandle = device->DeviceHandle;
      paired = TRUE;
      // A legacy option uses up its device, and the break keeps the removed device from being
      // touched again. Otherwise the search goes on, so one device can serve several options, such
      // as two files on the same partition.
      if (IsLegacyOption(option)) {
        BootDeviceRemove(&Devices(), device);
        removed = TRUE;
        break;
      }
    }
    // Paired devices leave the list; from those that remain, CreateBootOptionsForDevices would
    // make new options.
    if (paired && !removed) BootDeviceRemove(&Devices(), device);
    device = nextDevice;
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
