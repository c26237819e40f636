// Where new boot options go: first-boot priorities from the device-type
// order and the placement "NewOptionPolicy" asks for.
#include "bootselect/options/new_option_policy.h"

#include "bootselect/core/boot_flow.h"
#include "bootselect/options/os_loader_recognition.h"
#include "bootselect/options/path_nodes.h"
#include "common/unaligned.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/legacy_bios.h"
#include "zynboot/platform_data.h"

namespace bootselect {

namespace {

// Messaging-node subtypes, compared directly with the SubType of the node a device hangs on.
constexpr UINT8 Ide = MSG_ATAPI_DP;
constexpr UINT8 Sata = MSG_SATA_DP;
constexpr UINT8 Usb = MSG_USB_DP;
constexpr UINT8 Nvme = MSG_NVME_NAMESPACE_DP;

// These stand in the DeviceType column beside the BBS types, but only UefiMatches gives them a
// meaning; it answers FALSE for every other value in that column.
constexpr UINT16 UefiHardDiskClass = 0x42;
constexpr UINT16 UefiOpticalClass = 0x43;
constexpr UINT16 UefiNetworkClass = 0x44;
constexpr UINT16 UefiUsbClass = 0x45;

// Position is compared for equality with what NodePosition returns, so the USB and NVMe rows need
// AnyPosition, the value it gives for those nodes. Row 0x12 is the CD-ROM on the secondary IDE
// channel as master: 2 x 1 + 0 = 2. Several codes may describe the same device, as 0x00 and 0x01
// do.
constexpr DeviceTypeCode DeviceTypeCodes[] = {
    {0x00, BBS_FLOPPY, AnyConnection, AnyPosition},
    {0x01, BBS_FLOPPY, AnyConnection, AnyPosition},
    {0x02, BBS_FLOPPY, Usb, AnyPosition},
    {0x10, BBS_CDROM, Ide, 0},
    {0x11, BBS_CDROM, Ide, 1},
    {0x12, BBS_CDROM, Ide, 2},
    {0x13, BBS_CDROM, Ide, 3},
    {0x14, BBS_CDROM, Sata, 0},
    {0x15, BBS_CDROM, Sata, 1},
    {0x16, BBS_CDROM, Sata, 2},
    {0x17, BBS_CDROM, Sata, 3},
    {0x18, BBS_CDROM, Sata, 4},
    {0x19, BBS_CDROM, Sata, 5},
    {0x1A, BBS_CDROM, Sata, 6},
    {0x1B, BBS_CDROM, Sata, 7},
    {0x1C, BBS_CDROM, Usb, AnyPosition},
    {0x20, BBS_HARDDISK, Ide, 0},
    {0x21, BBS_HARDDISK, Ide, 1},
    {0x22, BBS_HARDDISK, Ide, 2},
    {0x23, BBS_HARDDISK, Ide, 3},
    {0x24, BBS_HARDDISK, Sata, 0},
    {0x25, BBS_HARDDISK, Sata, 1},
    {0x26, BBS_HARDDISK, Sata, 2},
    {0x27, BBS_HARDDISK, Sata, 3},
    {0x28, BBS_HARDDISK, Sata, 4},
    {0x29, BBS_HARDDISK, Sata, 5},
    {0x2A, BBS_HARDDISK, Sata, 6},
    {0x2B, BBS_HARDDISK, Sata, 7},
    {0x2C, BBS_HARDDISK, Usb, AnyPosition},
    {0x2D, BBS_HARDDISK, Nvme, AnyPosition},
    {0x30, BBS_EMBED_NETWORK, AnyConnection, AnyPosition},
    {0x38, BBS_BEV_DEVICE, AnyConnection, AnyPosition},
    {0x40, BBS_UNKNOWN, AnyConnection, AnyPosition},
    // No classifier yields 0x41; the row matches nothing.
    {0x41, 0x41, AnyConnection, AnyPosition},
    {0x42, UefiHardDiskClass, AnyConnection, AnyPosition},
    {0x43, UefiOpticalClass, AnyConnection, AnyPosition},
    {0x44, UefiNetworkClass, AnyConnection, AnyPosition},
    {0x45, UefiUsbClass, AnyConnection, AnyPosition},
    {ShellDeviceTypeCode, BBS_UNKNOWN, AnyConnection, AnyPosition},
    {0xFF, BBS_UNKNOWN, AnyConnection, AnyPosition},
};
// Adding or removing a row means changing this count too.
static_assert(sizeof(DeviceTypeCodes) / sizeof(DeviceTypeCodes[0]) == 40);

// Doubles as a marker: a group header still holding this value has not been placed by a
// device-type code yet.
constexpr UINT32 GroupHeaderStartPriority = 0xFF00;
// Where a legacy option's BBS node keeps its device type.
constexpr UINTN BbsNodeDeviceTypeOffset = offsetof(BBS_BBS_DEVICE_PATH, DeviceType);
// The section data is a 16-byte GUID, a 16-bit count at offset 16, then 16-bit codes from offset
// 18.
constexpr UINTN SectionCountOffset = sizeof(EFI_GUID);
constexpr UINTN SectionCodesOffset = SectionCountOffset + sizeof(UINT16);

enum : UINT8 { PolicyUnchanged = 0, PolicyFirst = 1, PolicyLast = 2 };

// The data of the first freeform sub-type section of the device-type order
// file, in any volume, that carries the order's sub-type GUID; NULL when no
// volume has one. The volume allocates the buffer.
UINT8 *ReadDeviceTypeOrderSection(UINTN *Size) {
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (bs == nullptr ||
      EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &count, &handles))) {
    return nullptr;
  }
  UINT8 *found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    auto *volume = ProtocolOn<EFI_FIRMWARE_VOLUME2_PROTOCOL>(handles[i], EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
    if (volume == nullptr) continue;
    // Instances are tried in turn until ReadSection fails, which is how the end of the file's
    // sections shows itself.
    for (UINTN instance = 0; found == nullptr; ++instance) {
      // Reset for each instance: a NULL buffer pointer asks ReadSection to allocate the buffer
      // itself.
      void *data = nullptr;
      UINTN size = 0;
      UINT32 authentication = 0;
      if (EFI_ERROR(volume->ReadSection(volume, &DeviceTypeOrderFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, instance,
                                        &data, &size, &authentication))) {
        break;
      }
      EFI_GUID subtype{};
      // A section too short for a GUID is never compared; it is released like any other that does
      // not match.
      if (data != nullptr && size >= sizeof(EFI_GUID)) common::CopyBytes(&subtype, data, sizeof(subtype));
      if (data != nullptr && size >= sizeof(EFI_GUID) && subtype == DeviceTypeOrderSectionGuid) {
        // Ownership passes to the caller, which must release the buffer with PoolRelease.
        found = static_cast<UINT8 *>(data);
        *Size = size;
      } else {
        PoolRelease(data);
      }
    }
  }
  PoolRelease(handles);
  return found;
}

// 2 x (secondary) + (slave) for IDE, the HBA port for SATA, AnyPosition for
// any other connection; NoPosition when the node is too short to say.
constexpr UINT16 NoPosition = 0x100;
// NoPosition lies above anything the 8-bit Position column can hold, so a node that is too short
// matches no row.
UINT16 NodePosition(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINT16 length = DevicePathNodeLength(Node);
  const auto *bytes = reinterpret_cast<const UINT8 *>(Node);
  if (Node->SubType == Ide) {
    if (length < sizeof(ATAPI_DEVICE_PATH)) return NoPosition;
    // Secondary channel, slave device gives 2 + 1 = 3.
    return static_cast<UINT16>(2 * (bytes[4] != 0 ? 1 : 0) + (bytes[5] != 0 ? 1 : 0));
  }
  if (Node->SubType == Sata) {
    if (length < sizeof(SATA_DEVICE_PATH)) return NoPosition;
    return common::LoadUnaligned<UINT16>(bytes + 4);
  }
  return AnyPosition;
}

// The first messaging node of the path.
const EFI_DEVICE_PATH_PROTOCOL *FirstMessagingNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; node != nullptr; node = NextPathNode(node)) {
    // A malformed length ends the search as if no messaging node existed, since the walk could not
    // step past it.
    if (IsDevicePathEnd(node) || DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    if (node->Type == MESSAGING_DEVICE_PATH) return node;
  }
  return nullptr;
}

BOOLEAN LegacyMatches(const BootOption *Option, const DeviceTypeCode &Row) {
  // A placeholder without its BBS entry has no device type to compare.
  if (Option->BbsEntry == nullptr || Option->BbsEntry->DeviceType != Row.DeviceType) return FALSE;
  // Rows for any connection are decided by the BBS type alone, so the device needs no handle path
  // for them.
  if (Row.Connection == AnyConnection) return Row.Position == AnyPosition ? TRUE : FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *node = FirstMessagingNode(HandlePath(Option->DeviceHandle));
  if (node == nullptr || node->SubType != Row.Connection) return FALSE;
  // A hard disk behind SATA port 2 matches the row of code 0x26 and no other SATA row.
  return NodePosition(node) == Row.Position ? TRUE : FALSE;
}

BOOLEAN UefiMatches(const BootOption *Option, const DeviceTypeCode &Row) {
  const EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(Option->DeviceHandle);
  if (path == nullptr) return FALSE;
  const BOOLEAN hardDisk = PathHasNode(path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  const BOOLEAN optical = PathHasNode(path, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP);
  const BOOLEAN usb = PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_USB_DP) ||
                      PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
                      PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
  switch (Row.DeviceType) {
    case UefiHardDiskClass:
      return hardDisk;
    case UefiOpticalClass:
      return optical;
    case UefiNetworkClass:
      return PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
    case UefiUsbClass:
      // USB storage that shows a hard-drive or CD-ROM node belongs to those classes instead, so a
      // partition on a USB stick is placed by 0x42 and not by 0x45.
      return (usb && !hardDisk && !optical) ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

BOOLEAN OptionMatches(const BootOption *Option, UINT16 Code, const DeviceTypeCode &Row) {
  // The shell is recognised by its path alone, before the group, legacy and UEFI cases, and its
  // table row is not consulted.
  if (Code == ShellDeviceTypeCode) return StartsWithShellNode(Option->FilePath, Option->FilePathLength);
  if (Option->IsGroupHeader) {
    // A header takes part only while it holds the start priority, so the first code that matches
    // its type places it and later codes of the same type pass it by. The length test covers the
    // two bytes read below.
    if (Option->Priority != GroupHeaderStartPriority || Option->FilePath == nullptr ||
        Option->FilePathLength < BbsNodeDeviceTypeOffset + sizeof(UINT16)) {
      return FALSE;
    }
    const auto *bytes = reinterpret_cast<const UINT8 *>(Option->FilePath);
    // Only the device type counts for a header, not connection or position: the first hard disk
    // code in the order, say 0x24, places the whole hard disk group.
    return common::LoadUnaligned<UINT16>(bytes + BbsNodeDeviceTypeOffset) == Row.DeviceType ? TRUE : FALSE;
  }
  if (IsLegacyOption(Option)) return LegacyMatches(Option, Row);
  return UefiMatches(Option, Row);
}

// A group (header and members) shares one number: each run of one number
// takes its first record's place as the high half of every record's
// priority, so the group stays together.
void KeepGroupsTogether() {
  for (BootOption *first = Options().Head; first != nullptr;) {
    // Taken before the inner loop, which changes the first record's priority as well. A run with
    // priorities 2 and 5 becomes 0x20002 and 0x20005: the group's place above, the order inside it
    // below.
    const UINT32 high = first->Priority << 16;
    BootOption *option = first;
    for (; option != nullptr && option->BootOptionNumber == first->BootOptionNumber; option = option->Forward) {
      option->Priority |= high;
    }
    first = option;
  }
}

UINT8 ReadNewOptionPolicy() {
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  UINT8 policy = PolicyUnchanged;
  UINTN size = sizeof(policy);
  // A variable that cannot be read, or whose size is not one byte, counts as no policy.
  if (rt == nullptr || EFI_ERROR(rt->GetVariable(u"NewOptionPolicy", &NewOptionPolicyGuid, nullptr, &size, &policy)) ||
      size != 1) {
    return PolicyUnchanged;
  }
  return policy;
}

}  // namespace

const DeviceTypeCode *FindDeviceTypeCode(UINT16 Code) {
  if (Code >= 0x100) return nullptr;
  for (const DeviceTypeCode &row : DeviceTypeCodes) {
    if (row.Code == Code) return &row;
  }
  return nullptr;
}

// Compares addresses, not path contents. Slots are cleared rather than closed up, so the count
// stays and ApplyNewOptionPolicy has to skip the NULL ones.
void ForgetNewBootOptionPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  OptionsState &state = gOptionsState;
  if (Path == nullptr) return;
  for (UINTN i = 0; i < state.NewBootOptionPathCount; ++i) {
    if (state.NewBootOptionPaths[i] == Path) state.NewBootOptionPaths[i] = nullptr;
  }
}

EFI_STATUS DetectFirstBoot() {
  for (const BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    // A single placed option is enough to rule out a first boot; an empty list counts as one.
    if (option->Priority != UnplacedPriority) return EFI_SUCCESS;
  }
  gOptionsState.FirstBoot = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS ApplyDeviceTypeOrder() {
  if (!gOptionsState.FirstBoot) return EFI_SUCCESS;
  UINTN size = 0;
  UINT8 *section = ReadDeviceTypeOrderSection(&size);
  // Without an order file the priorities stay exactly as they were.
  if (section == nullptr) return EFI_NOT_FOUND;
  // Matching walks the list, so sorting first lets options that match the same code keep their
  // earlier relative order. It must also precede the loop below, which overwrites the headers'
  // priorities.
  BootOptionListSort(CompareByPriority);
  for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    if (option->IsGroupHeader) option->Priority = GroupHeaderStartPriority;
  }
  // A count beyond the section's end is taken as far as the codes go.
  UINTN codes = 0;
  if (size >= SectionCodesOffset) {
    codes = common::LoadUnaligned<UINT16>(section + SectionCountOffset);
    // A 24-byte section has room for (24 - 18) / 2 = 3 codes, whatever its count says.
    if (codes > (size - SectionCodesOffset) / sizeof(UINT16)) codes = (size - SectionCodesOffset) / sizeof(UINT16);
  }
  UINT32 next = 0;
  for (UINTN i = 0; i < codes; ++i) {
    const UINT16 code = common::LoadUnaligned<UINT16>(section + SectionCodesOffset + i * sizeof(UINT16));
    const DeviceTypeCode *row = FindDeviceTypeCode(code);
    if (row == nullptr) continue;
    for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
      // Numbers run on across codes: with the order 0x44, 0x42, one network option and two UEFI
      // hard disk options get 0, 1 and 2. An option that is not a header and matches again under a
      // later code is renumbered, so its last match decides. Options matching no code keep the
      // priority they had.
      if (OptionMatches(option, code, *row)) option->Priority = next++;
    }
  }
  // KeepGroupsTogether finds groups by adjacent records and takes the place of the first one, so
  // the list has to be in its new order before it runs.
  BootOptionListSort(CompareByPriority);
  KeepGroupsTogether();
  PoolRelease(section);
  return EFI_SUCCESS;
}

EFI_STATUS ApplyNewOptionPolicy() {
  OptionsState &state = gOptionsState;
  const UINTN count = state.NewBootOptionPathCount;
  // Each way out of this function releases the registered paths, so one set of new options is
  // placed at most once.
  if (count == 0) {
    ReleaseNewBootOptionPaths();
    return EFI_SUCCESS;
  }
  const UINT8 policy = ReadNewOptionPolicy();
  if (policy == PolicyUnchanged) {
    ReleaseNewBootOptionPaths();
    return EFI_SUCCESS;
  }
  UINT32 start = 0;
  if (policy == PolicyFirst) {
    // Makes a gap at the front as wide as the number of new options. With priorities 0, 1 and 2
    // and two new paths, the old ones move to 2, 3 and 4 and the new ones get 0 and 1.
    UINT32 smallest = UnplacedPriority;
    for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
      // Has to read the priority before the shift below changes it.
      if (option->Priority < smallest) smallest = option->Priority;
      // An unplaced option stays behind every placed one rather than wrap
      // around to the front.
      option->Priority = option->Priority > UnplacedPriority - count ? UnplacedPriority
                                                                     : option->Priority + static_cast<UINT32>(count);
    }
    start = smallest;
  } else if (policy == PolicyLast) {
    for (const BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
      // Unplaced options (the demoted network ones) stay last; counting
      // them would wrap the start to the front.
      if (option->Priority != UnplacedPriority && option->Priority > start) start = option->Priority + 1;
    }
  }
  // A cleared slot still uses up its number, which leaves a gap but does not disturb the order.
  for (UINTN i = 0; i < count; ++i, ++start) {
    const EFI_DEVICE_PATH_PROTOCOL *path = state.NewBootOptionPaths[i];
    if (path == nullptr) continue;
    for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
      // The new records were moved along with the others above; this assignment replaces that
      // value.
      if (option->FilePath == path) option->Priority = start;
    }
  }
  ReleaseNewBootOptionPaths();
  return EFI_SUCCESS;
}

}  // namespace bootselect
