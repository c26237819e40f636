// When two paths boot the same operating-system loader, and which options
// came from the loader tables.
#include "bootselect/core/shared_services.h"
#include "bootselect/options/os_loader_recognition.h"
#include "uefi/protocol/block_io.h"

namespace bootselect {

namespace {

// Path nodes are packed end to end with no alignment, so offsets and name characters are worked
// out on a byte view.
const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node); }

BOOLEAN IsNodeOf(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return (Node->Type == Type && Node->SubType == SubType) ? TRUE : FALSE;
}

// Builds a character from its low byte and then its high byte, so a name at an odd address is read
// without a 16-bit access. The bytes 0x41 0x00 give 0x0041, 'A'.
CHAR16 CharAt(const UINT8 *Bytes, UINTN Index) {
  return static_cast<CHAR16>(Bytes[2 * Index] | (Bytes[2 * Index + 1] << 8));
}

// A hard-drive node too short for the fields a partition is known by would
// be read past its end; such a node names no partition.
BOOLEAN HoldsPartitionIdentity(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathNodeLength(Node) >= sizeof(HARDDRIVE_DEVICE_PATH) ? TRUE : FALSE;
}

// The last hard-drive node of a handle's path: a partition's own node.
const EFI_DEVICE_PATH_PROTOCOL *LastHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The walk below stops only at an end node and trusts every length on the way, so the path has
  // to pass this check first.
  if (!DpIsWellFormed(Path)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (IsNodeOf(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) last = node;
  }
  // Only the last node is measured. If it is too short the answer is NULL, not an earlier
  // hard-drive node, which would name a different partition.
  return (last != nullptr && HoldsPartitionIdentity(last)) ? last : nullptr;
}

// The file-path node's header exactly, its name folding ASCII letters.
BOOLEAN SameFileNode(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  // The header holds type, subtype and length, so once it matches, both nodes are equally long and
  // the counts taken from A below hold for B too.
  if (common::CompareBytes(A, B, sizeof(EFI_DEVICE_PATH_PROTOCOL)) != 0) return FALSE;
  // A node of 31 bytes has 27 after its header: 13 characters and one odd byte.
  UINTN characters = (DevicePathNodeLength(A) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
  const UINT8 *nameA = Bytes(A) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  const UINT8 *nameB = Bytes(B) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (UINTN i = 0; i < characters; ++i) {
    if (FoldAsciiLetter(CharAt(nameA, i)) != FoldAsciiLetter(CharAt(nameB, i))) return FALSE;
  }
  // An odd trailing byte is not part of a character; it is compared as is.
  UINTN odd = (DevicePathNodeLength(A) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) % sizeof(CHAR16);
  return common::CompareBytes(nameA + 2 * characters, nameB + 2 * characters, odd) == 0 ? TRUE : FALSE;
}

// The match is exact, case included, against the names in all three tables. A table name that
// occurs twice does no harm, as any hit is enough.
BOOLEAN NameIsAnEntry(const CHAR16 *Description) {
  auto same = [Description](const OsLoaderEntry &Entry) {
    UINTN i = 0;
    for (; Entry.Name[i] != 0; ++i) {
      if (Description[i] != Entry.Name[i]) return false;
    }
    // The loop ends with the table's name, so the description must end there too: "ubuntu2" does
    // not match "ubuntu". A shorter description has already failed at its NUL, so it is not read
    // past its end.
    return Description[i] == 0;
  };
  for (const OsLoaderEntry &entry : KnownOsLoaders) {
    if (same(entry)) return TRUE;
  }
  if (same(FallbackOsLoader)) return TRUE;
  for (const OsLoaderGroup &group : DistroLoaderGroups) {
    if (same(group.Preferred) || same(group.Second)) return TRUE;
  }
  return FALSE;
}

}  // namespace

BOOLEAN SamePartition(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  HARDDRIVE_DEVICE_PATH a;
  HARDDRIVE_DEVICE_PATH b;
  // Each copy reads a whole HARDDRIVE_DEVICE_PATH, so a shorter node must not get here.
  // FindPartitionHandle takes its nodes from FirstHardDriveNode and LastHardDriveNode, which
  // reject short ones.
  common::CopyBytes(&a, A, sizeof(a));
  common::CopyBytes(&b, B, sizeof(b));
  return (a.PartitionNumber == b.PartitionNumber && a.SignatureType == b.SignatureType &&
          common::CompareBytes(a.Signature, b.Signature, sizeof(a.Signature)) == 0)
             ? TRUE
             : FALSE;
}

BOOLEAN StrEqualFoldingAscii(const CHAR16 *A, const CHAR16 *B) {
  if (A == nullptr || B == nullptr) return FALSE;
  UINTN i = 0;
  for (; A[i] != 0 && B[i] != 0; ++i) {
    if (FoldAsciiLetter(A[i]) != FoldAsciiLetter(B[i])) return FALSE;
  }
  // The loop stops at the first NUL in either string. "abc" and "abcd" agree up to index 3, where
  // only one has ended, so they differ.
  return (A[i] == 0 && B[i] == 0) ? TRUE : FALSE;
}

const EFI_DEVICE_PATH_PROTOCOL *FirstHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!DpIsWellFormed(Path)) return nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    // The first hard-drive node settles the result; when it is too short, later ones are not
    // tried.
    if (IsNodeOf(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) return HoldsPartitionIdentity(node) ? node : nullptr;
  }
  return nullptr;
}

BOOLEAN SamePathExact(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  // A path that fails validation equals nothing, not even itself.
  if (EFI_ERROR(DpValidate(A)) || EFI_ERROR(DpValidate(B))) return FALSE;
  return DpEqual(A, B);
}

BOOLEAN SameHardDrivePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  const EFI_DEVICE_PATH_PROTOCOL *driveA = FirstHardDriveNode(A);
  const EFI_DEVICE_PATH_PROTOCOL *driveB = FirstHardDriveNode(B);
  if (driveA == nullptr || driveB == nullptr) return FALSE;
  // This range takes in the start and size as well, so it is stricter than SamePartition: a
  // partition that was resized but kept its signature does not match here.
  if (common::CompareBytes(Bytes(driveA) + PartitionIdentityOffset, Bytes(driveB) + PartitionIdentityOffset,
                           PartitionIdentitySize) != 0) {
    return FALSE;
  }
  // Both paths are well formed, so a node does follow; if it is the end node, the type test below
  // turns it down.
  const EFI_DEVICE_PATH_PROTOCOL *fileA = NextDevicePathNode(driveA);
  const EFI_DEVICE_PATH_PROTOCOL *fileB = NextDevicePathNode(driveB);
  if (!IsNodeOf(fileA, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) ||
      !IsNodeOf(fileB, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
    return FALSE;
  }
  // Counting from the file node leaves out whatever precedes the drive node, so a full path can
  // match its short form. With the file node at 72 of 100 bytes in one and at 42 of 70 in the
  // other, both rests are 28.
  UINTN restA = DpSize(A) - static_cast<UINTN>(Bytes(fileA) - Bytes(A));
  UINTN restB = DpSize(B) - static_cast<UINTN>(Bytes(fileB) - Bytes(B));
  if (restA != restB || !SameFileNode(fileA, fileB)) return FALSE;
  UINTN fileLength = DevicePathNodeLength(fileA);
  // Whatever follows the file name, such as the end node, must match byte for byte. Equal rests
  // and equal file-node lengths keep this comparison inside both paths.
  return common::CompareBytes(Bytes(fileA) + fileLength, Bytes(fileB) + fileLength, restA - fileLength) == 0 ? TRUE
                                                                                                             : FALSE;
}

EFI_HANDLE FindPartitionHandle(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  const EFI_DEVICE_PATH_PROTOCOL *wanted = FirstHardDriveNode(DevicePath);
  if (wanted == nullptr) return nullptr;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(
          BootServices()->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles))) {
    return nullptr;
  }
  auto owner = PoolOwner(handles);
  for (UINTN i = 0; i < count; ++i) {
    auto *blockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(handles[i], EFI_BLOCK_IO_PROTOCOL_GUID);
    // Handles for whole disks also carry block I/O; only those whose media is a logical partition
    // can be the one wanted.
    if (blockIo == nullptr || blockIo->Media == nullptr || !blockIo->Media->LogicalPartition) continue;
    const EFI_DEVICE_PATH_PROTOCOL *present = LastHardDriveNode(HandlePath(handles[i]));
    if (present != nullptr && SamePartition(wanted, present)) return handles[i];
  }
  return nullptr;
}

// Judges by name and path shape alone: neither FirmwareCreated nor the file named in the path is
// looked at.
BOOLEAN IsOsLoaderOption(const BootOption *Option) {
  if (Option == nullptr || Option->Description == nullptr || Option->FilePath == nullptr) return FALSE;
  if (!NameIsAnEntry(Option->Description)) return FALSE;
  BOOLEAN hardDrive = FALSE;
  BOOLEAN file = FALSE;
  const UINT8 *start = Bytes(Option->FilePath);
  UINTN offset = 0;
  // The first path, up to its first end node, within the option's bytes.
  while (Option->FilePathLength - offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(start + offset);
    UINTN length = DevicePathNodeLength(node);
    // A length below the header size might never move the walk on, and one beyond the remaining
    // bytes would make the unsigned subtraction in the loop condition wrap.
    if (IsDevicePathEndType(node) || length < sizeof(EFI_DEVICE_PATH_PROTOCOL) ||
        length > Option->FilePathLength - offset) {
      break;
    }
    if (IsNodeOf(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) hardDrive = TRUE;
    if (IsNodeOf(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) file = TRUE;
    // The offset never passes FilePathLength. In a 70-byte path with nodes of 42 and 24 bytes it
    // goes 0, 42, 66, and the 4-byte end node there stops the walk.
    offset += length;
  }
  return (hardDrive && file) ? TRUE : FALSE;
}

}  // namespace bootselect
