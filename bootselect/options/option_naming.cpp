/*
 * Composes the text a boot option is shown under and stores it as the option's description. The
 * text grows in a scratch buffer: a prefix for options that are not legacy, then the first name
 * source that yields characters, then a partition number where the device path has one. The
 * sources share one contract: they write at the given position within the given room and return
 * the length, with 0 handing over to the next source. Helpers climb from a partition or a network
 * child handle to the device above it, so that the name is the hardware's own.
 */
#include "bootselect/options/option_naming.h"

#include "bootselect/core/shared_services.h"
#include "bootselect/options/built_in_shell.h"
#include "bootselect/resources/localized_strings.h"
#include "hw/hw.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/load_file.h"

namespace bootselect {

namespace {

// Network texts are fetched into 20-byte buffers.
constexpr UINTN NetworkTextChars = 10;
// The fixed texts of a name are short.
constexpr UINTN PieceChars = 128;

// The order is the precedence: a controller's own name is preferred, and the generic words taken
// from device paths are the last resort.
constexpr OptionNameSource NameSources[] = {NameFromController, NameFromBbsEntry, NameFromDevicePath,
                                            NameFromOptionPath};

// Appends up to the room left, always NUL-terminated.
struct TextBuilder {
  CHAR16 *text;
  UINTN capacity;  // characters including the NUL
  UINTN length;

  // Counts the NUL's place too, so a result of 1 means the text is full.
  UINTN Room() const { return capacity - length; }
  // Text that does not fit is cut silently; a NULL piece adds nothing.
  void Append(const CHAR16 *piece) {
    for (UINTN i = 0; piece != nullptr && piece[i] != 0 && length + 1 < capacity; ++i) text[length++] = piece[i];
    text[length] = 0;
  }
  // Takes account of characters someone else wrote directly behind the current text. The clamp
  // keeps the NUL inside the buffer should the reported count exceed the room.
  void Grow(UINTN written) {
    length += written;
    if (length >= capacity) length = capacity - 1;
    text[length] = 0;
  }
};

// The localized text of Id into Buffer of Chars characters; FALSE when it
// cannot be fetched.
BOOLEAN FetchText(EFI_STRING_ID Id, CHAR16 *Buffer, UINTN Chars) {
  UINTN size = Chars * sizeof(CHAR16);
  if (EFI_ERROR(GetLocalizedString(Id, &size, Buffer))) return FALSE;
  // Guarantees termination even if the string filled the whole buffer.
  Buffer[Chars - 1] = 0;
  return TRUE;
}

void FetchTextOr(EFI_STRING_ID Id, const CHAR16 *Fallback, CHAR16 *Buffer, UINTN Chars) {
  if (FetchText(Id, Buffer, Chars)) return;
  StrCopySafe(Buffer, Chars, Fallback, Chars - 1);
}

const EFI_BLOCK_IO_MEDIA *BlockMedia(EFI_HANDLE Handle) {
  auto *blockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle, EFI_BLOCK_IO_PROTOCOL_GUID);
  return blockIo != nullptr ? blockIo->Media : nullptr;
}

BOOLEAN HasProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid) {
  EFI_BOOT_SERVICES *bs = BootServices();
  void *interface = nullptr;
  return (bs != nullptr && !EFI_ERROR(bs->HandleProtocol(Handle, Guid, &interface))) ? TRUE : FALSE;
}

// Nodes shorter than their header end every walk here.
BOOLEAN IsWalkEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Tests the end type rather than one subtype, so an end-of-instance node stops a walk too, and
  // only the first instance of a path is looked at.
  return (IsDevicePathEndType(Node) || DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) ? TRUE : FALSE;
}

struct NodeWordEntry {
  UINT8 Type;
  UINT8 SubType;
  EFI_STRING_ID Word;
};

constexpr NodeWordEntry NodeWords[] = {
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, StrAtapi},       {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, StrScsi},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, StrUsb},           {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, StrNetworkCard},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, StrHardDrive}, {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, StrCdDvdDrive},
};

struct BbsWordEntry {
  UINT16 DeviceType;
  EFI_STRING_ID Word;
};

constexpr BbsWordEntry BbsWords[] = {
    {BBS_FLOPPY, StrRemovableDrive},
    {BBS_HARDDISK, StrHardDrive},
    {BBS_CDROM, StrCdDvdDrive},
    {BBS_PCMCIA, StrPcmciaDevice},
    {BBS_USB, StrUsb},
    {BBS_EMBED_NETWORK, StrNetworkCard},
    {BBS_BEV_DEVICE, StrBevDevice},
};

EFI_STRING_ID BbsTypeWord(UINT16 DeviceType) {
  for (const BbsWordEntry &entry : BbsWords) {
    if (entry.DeviceType == DeviceType) return entry.Word;
  }
  return StrUnknownDevice;
}

// The word of one node, or 0.
EFI_STRING_ID NodeWord(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Tested before the type lookups, so the shell's word wins over any word for the node's type.
  if (IsBuiltInShellPath(Node)) return StrBuiltInShell;
  if (Node->Type == BBS_DEVICE_PATH) {
    // The length is checked before the two device-type bytes are read; a node too short for them
    // still gets a word.
    if (DevicePathNodeLength(Node) < sizeof(BBS_BBS_DEVICE_PATH)) return StrUnknownDevice;
    const auto *bytes = reinterpret_cast<const UINT8 *>(Node);
    return BbsTypeWord(static_cast<UINT16>(bytes[4] | (bytes[5] << 8)));
  }
  for (const NodeWordEntry &entry : NodeWords) {
    if (entry.Type == Node->Type && entry.SubType == Node->SubType) return entry.Word;
  }
  return 0;
}

// First hard-drive node of Path, or NULL.
const EFI_DEVICE_PATH_PROTOCOL *FirstHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; node != nullptr && !IsWalkEnd(node);
       node = NextDevicePathNode(node)) {
    // The length test matters to SetOptionName, which copies a full HARDDRIVE_DEVICE_PATH from the
    // node returned.
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP &&
        DevicePathNodeLength(node) >= sizeof(HARDDRIVE_DEVICE_PATH)) {
      return node;
    }
  }
  return nullptr;
}

}  // namespace

// Writes the NUL at Text[Length], so the buffer must have a character beyond Length. Text of
// blanks alone shrinks to 0, which sends SetOptionName on to its next source.
UINTN TrimTrailingBlanks(CHAR16 *Text, UINTN Length) {
  while (Length != 0 && Text[Length - 1] == u' ') --Length;
  Text[Length] = 0;
  return Length;
}

// Falls back to Handle itself whenever no whole disk is found, so callers can compare the result
// with what they passed in.
EFI_HANDLE FindWholeDisk(EFI_HANDLE Handle) {
  const EFI_BLOCK_IO_MEDIA *media = BlockMedia(Handle);
  if (media == nullptr || !media->LogicalPartition) return Handle;
  EFI_DEVICE_PATH_PROTOCOL *copy = DpClone(HandlePath(Handle));
  if (copy == nullptr) return Handle;
  EFI_HANDLE disk = Handle;
  EFI_BOOT_SERVICES *bs = BootServices();
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *last = DpLastNode(copy);
    if (last == nullptr) break;
    // Each pass turns the last node into the end node and so shortens the copy by one level. A
    // path ending in a SATA and a hard-drive node is looked up next as the path ending in the SATA
    // node.
    common::CopyBytes(last, &EndEntireNode, sizeof(EndEntireNode));
    EFI_DEVICE_PATH_PROTOCOL *cursor = copy;
    EFI_HANDLE found = nullptr;
    // LocateDevicePath settles for the closest ancestor and leaves the rest of the path in cursor.
    // Anything left over means this level has no block device of its own, so another node is cut.
    if (EFI_ERROR(bs->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &cursor, &found)) || !IsDevicePathEnd(cursor)) {
      continue;
    }
    const EFI_BLOCK_IO_MEDIA *parent = BlockMedia(found);
    // A parent that is itself a partition does not count; the climb goes on.
    if (parent != nullptr && !parent->LogicalPartition) {
      disk = found;
      break;
    }
  }
  PoolRelease(copy);
  return disk;
}

EFI_HANDLE FindNetworkController(EFI_HANDLE Handle, UINT8 *IpType, BOOLEAN *IsHttp) {
  const EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(Handle);
  const EFI_DEVICE_PATH_PROTOCOL *mac = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; node != nullptr && !IsWalkEnd(node);
       node = NextDevicePathNode(node)) {
    // A MAC node that ends the path belongs to the controller itself. The search then fails and
    // Handle comes back unchanged, with the output parameters untouched.
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_MAC_ADDR_DP &&
        !IsWalkEnd(NextDevicePathNode(node))) {
      mac = node;
      break;
    }
  }
  if (mac == nullptr) return Handle;
  const EFI_DEVICE_PATH_PROTOCOL *afterMac = NextDevicePathNode(mac);
  // Covers everything up to and including the MAC node.
  UINTN prefix = static_cast<UINTN>(reinterpret_cast<const UINT8 *>(afterMac) - reinterpret_cast<const UINT8 *>(path));
  auto *copy = static_cast<UINT8 *>(PoolAlloc(prefix + sizeof(EndEntireNode)));
  if (copy == nullptr) return Handle;
  common::CopyBytes(copy, path, prefix);
  common::CopyBytes(copy + prefix, &EndEntireNode, sizeof(EndEntireNode));
  auto *cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
  EFI_HANDLE controller = nullptr;
  EFI_STATUS status = BootServices()->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &cursor, &controller);
  // Only an exact match will do, as an ancestor would give the wrong name. The test must come
  // before the release, because cursor points into the copy.
  BOOLEAN whole = (!EFI_ERROR(status) && IsDevicePathEnd(cursor)) ? TRUE : FALSE;
  PoolRelease(copy);
  if (!whole) return Handle;
  *IpType = 0;
  *IsHttp = FALSE;
  // The nodes behind the MAC tell how the handle boots: an IPv4 node followed by a URI node gives
  // MSG_IPv4_DP with IsHttp set.
  for (const EFI_DEVICE_PATH_PROTOCOL *node = afterMac; !IsWalkEnd(node); node = NextDevicePathNode(node)) {
    if (node->Type != MESSAGING_DEVICE_PATH) continue;
    if (node->SubType == MSG_IPv4_DP || node->SubType == MSG_IPv6_DP) *IpType = node->SubType;
    if (node->SubType == MSG_URI_DP) *IsHttp = TRUE;
  }
  return controller;
}

UINTN DeviceTypeWords(const EFI_DEVICE_PATH_PROTOCOL *Path, CHAR16 *Buffer, UINTN Room) {
  if (Path == nullptr || Buffer == nullptr || Room == 0) return 0;
  TextBuilder out{Buffer, Room, 0};
  Buffer[0] = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsWalkEnd(node); node = NextDevicePathNode(node)) {
    EFI_STRING_ID id = NodeWord(node);
    // Nodes without a word, such as PCI nodes, are passed over; so is everything once the buffer
    // is full.
    if (id == 0 || out.Room() <= 1) continue;
    UINTN size = out.Room() * sizeof(CHAR16);
    if (EFI_ERROR(GetLocalizedString(id, &size, Buffer + out.length))) {
      // A failed fetch may have left characters behind, so the text is cut back to its known
      // length.
      Buffer[out.length] = 0;
      continue;
    }
    out.Grow(StrLengthLimit(Buffer + out.length, out.Room() - 1));
    out.Append(u" ");
  }
  if (out.length != 0) Buffer[--out.length] = 0;
  return out.length;
}

UINTN NameFromController(const BootOption *Option, CHAR16 *Buffer, UINTN Room) {
  if (Option->DeviceHandle == nullptr || Room == 0) return 0;
  EFI_HANDLE controller = FindWholeDisk(Option->DeviceHandle);
  CHAR16 protocolText[NetworkTextChars] = {};
  CHAR16 ipText[NetworkTextChars] = {};
  // Only a handle that is not a partition can be a network child here, because FindWholeDisk would
  // have returned another handle.
  if (controller == Option->DeviceHandle && HasProtocol(controller, &EFI_LOAD_FILE_PROTOCOL_GUID)) {
    UINT8 ipType = 0;
    BOOLEAN isHttp = FALSE;
    EFI_HANDLE network = FindNetworkController(controller, &ipType, &isHttp);
    if (network != controller) {
      controller = network;
      if (ipType == MSG_IPv4_DP) FetchTextOr(StrIpv4, u"IP4 ", ipText, NetworkTextChars);
      if (ipType == MSG_IPv6_DP) FetchTextOr(StrIpv6, u"IP6 ", ipText, NetworkTextChars);
      if (isHttp) {
        FetchTextOr(StrHttp, u"HTTP ", protocolText, NetworkTextChars);
      } else {
        FetchTextOr(StrPxe, u"PXE ", protocolText, NetworkTextChars);
      }
    }
  }
  CHAR16 *name = nullptr;
  if (!GetControllerName(controller, &name) || name == nullptr) return 0;
  // Both extra texts are empty for anything but a network child. With the fallback texts, an IPv4
  // network boot reads "PXE IP4 " followed by the controller name.
  UINTN length = FormatToBuffer(Buffer, Room * sizeof(CHAR16), u"%s%s%s", protocolText, ipText, name);
  return TrimTrailingBlanks(Buffer, length);
}

UINTN NameFromBbsEntry(const BootOption *Option, CHAR16 *Buffer, UINTN Room) {
  if (Option->BbsEntry == nullptr || Room == 0) return 0;
  const BBS_TABLE *entry = Option->BbsEntry;
  // A real-mode segment and offset: F000:1234 becomes 0xF0000 + 0x1234 = 0xF1234.
  UINTN address = static_cast<UINTN>(entry->DescStringSegment) * 16 + entry->DescStringOffset;
  if (address == 0) return 0;
  UINTN length = 0;
  // Stops one character short for the NUL, which also bounds a string that has no terminator.
  while (length + 1 < Room) {
    UINT8 c = hw::MmioRead8(address + length);
    if (c == 0) break;
    Buffer[length++] = c;
  }
  Buffer[length] = 0;
  return TrimTrailingBlanks(Buffer, length);
}

UINTN NameFromDevicePath(const BootOption *Option, CHAR16 *Buffer, UINTN Room) {
  return DeviceTypeWords(HandlePath(Option->DeviceHandle), Buffer, Room);
}

UINTN NameFromOptionPath(const BootOption *Option, CHAR16 *Buffer, UINTN Room) {
  return DeviceTypeWords(Option->FilePath, Buffer, Room);
}

UINTN SetOptionName(BootOption *Option) {
  if (Option == nullptr) return 0;
  auto *text = static_cast<CHAR16 *>(PoolAllocZeroed(OptionNameCapacity * sizeof(CHAR16)));
  if (text == nullptr) return 0;
  TextBuilder out{text, OptionNameCapacity, 0};
  BOOLEAN legacy = IsLegacyOption(Option);
  if (!legacy) {
    CHAR16 prefix[PieceChars];
    FetchTextOr(StrUefiPrefix, u"UEFI: ", prefix, PieceChars);
    out.Append(prefix);
  }
  UINTN named = 0;
  for (OptionNameSource source : NameSources) {
    // With only the NUL's place left no source could add anything.
    if (out.Room() <= 1) break;
    named = source(Option, text + out.length, out.Room());
    if (named != 0) {
      out.Grow(named);
      break;
    }
    // A source that returned 0 may still have written something; this restores the end of the
    // prefix.
    text[out.length] = 0;
  }
  if (named == 0) {
    CHAR16 unknown[PieceChars];
    FetchTextOr(StrUnknownDevice, u"Unknown Device", unknown, PieceChars);
    out.Append(unknown);
  }
  if (!legacy) {
    const EFI_DEVICE_PATH_PROTOCOL *partition = FirstHardDriveNode(HandlePath(Option->DeviceHandle));
    CHAR16 word[PieceChars];
    // There is no fallback word here: if the text cannot be fetched, the name simply goes without
    // its partition number.
    if (partition != nullptr && FetchText(StrPartition, word, PieceChars)) {
      HARDDRIVE_DEVICE_PATH node;
      // Nodes inside a path are not aligned, so the fields are read from a local copy.
      common::CopyBytes(&node, partition, sizeof(node));
      out.Grow(FormatToBuffer(text + out.length, out.Room() * sizeof(CHAR16), u", %s %d", word,
                              static_cast<UINT32>(node.PartitionNumber)));
    }
  }
  // The stored copy is exactly as long as the text plus its NUL. If it cannot be allocated, the
  // description is NULL and the result is 0.
  Option->Description = static_cast<CHAR16 *>(PoolAllocCopy((out.length + 1) * sizeof(CHAR16), text));
  PoolRelease(text);
  return Option->Description != nullptr ? out.length : 0;
}

}  // namespace bootselect
