// The clean-up of operating-system loader options in "BootOrder", before the
// options are read into the list: invalid, duplicate and stale options go, a
// distribution's grub option becomes its shim option, and Windows Boot
// Manager moves forward when the machine resumes from hibernation.
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/load_option_format.h"
#include "bootselect/options/os_loader_recognition.h"
#include "common/unaligned.h"
#include "uefi/protocol/simple_file_system.h"

namespace bootselect {

namespace {

constexpr UINT32 StoredOptionAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Other option steps put this node path in front of the paths of some
// legacy options; the partition the option names follows it.
constexpr EFI_GUID LegacyPlaceholderPrefixGuid = MakeGuid("99E275E7-75A0-4B37-A2E6-C5385E6C00CB");

// The optional data the firmware updater's options carry: the UCS-2 name of
// the updater with its NUL.
constexpr CHAR16 FirmwareUpdateLoaderData[] = u"\\fwupdx64.efi";
static_assert(sizeof(FirmwareUpdateLoaderData) == 28);

constexpr CHAR16 WindowsBootManager[] = u"Windows Boot Manager";

// Loaders compared by their first 42 path bytes: a short-form path's
// hard-drive node, or the start of a full path.
constexpr UINTN LeadingPathBytes = sizeof(HARDDRIVE_DEVICE_PATH);

struct BootOrderRecord {
  BOOLEAN Deleted;
  UINT8 *Data;  // owned
  UINTN DataSize;
  const CHAR16 *Description;           // into Data
  EFI_DEVICE_PATH_PROTOCOL *FilePath;  // into Data
  UINT16 Number;
  UINT32 Attributes;
  BOOLEAN FirmwareCreated;
  BOOLEAN FirmwareUpdateLoader;
};

struct RecordSet {
  BootOrderRecord *Records;
  UINTN Count;
};

const UINT8 *Bytes(const void *Pointer) { return static_cast<const UINT8 *>(Pointer); }

CHAR16 CharAt(const UINT8 *Bytes, UINTN Index) {
  return static_cast<CHAR16>(Bytes[2 * Index] | (Bytes[2 * Index + 1] << 8));
}

BOOLEAN IsPlaceholderPrefix(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Room) {
  if (Room < sizeof(VENDOR_DEVICE_PATH) || Node->Type != HARDWARE_DEVICE_PATH || Node->SubType != HW_VENDOR_DP ||
      DevicePathNodeLength(Node) < sizeof(VENDOR_DEVICE_PATH)) {
    return FALSE;
  }
  EFI_GUID guid;
  common::CopyBytes(&guid, Bytes(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(guid));
  return guid == LegacyPlaceholderPrefixGuid ? TRUE : FALSE;
}

// Behind the placeholder prefix, the first hard-drive node within the file
// path list; the start of the list otherwise.
EFI_DEVICE_PATH_PROTOCOL *RecordPath(UINT8 *List, UINTN ListLength) {
  auto *start = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(List);
  if (!IsPlaceholderPrefix(start, ListLength)) return start;
  UINTN offset = 0;
  while (ListLength - offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    auto *node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(List + offset);
    UINTN length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > ListLength - offset) break;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP) return node;
    offset += length;
  }
  return start;
}

// Fills a record from a validated load option; the record takes Data.
void FillRecord(BootOrderRecord *Record, UINT16 Number, UINT8 *Data, UINTN Size) {
  Record->Deleted = FALSE;
  Record->Data = Data;
  Record->DataSize = Size;
  Record->Number = Number;
  Record->Attributes = common::LoadUnaligned<UINT32>(Data);
  UINT16 listLength = common::LoadUnaligned<UINT16>(Data + 4);
  Record->Description = reinterpret_cast<const CHAR16 *>(Data + EFI_LOAD_OPTION_FIXED_SIZE);
  UINTN descriptionBytes = (DescriptionLength(Record->Description) + 1) * sizeof(CHAR16);
  UINT8 *list = Data + EFI_LOAD_OPTION_FIXED_SIZE + descriptionBytes;
  Record->FilePath = RecordPath(list, listLength);
  const UINT8 *optional = list + listLength;
  UINTN optionalSize = Size - static_cast<UINTN>(optional - Data);
  UINT32 tag = optionalSize >= OptionTagSize ? common::LoadUnaligned<UINT32>(optional) : 0;
  Record->FirmwareCreated = (optionalSize >= OptionTagSize && (tag == PlainOptionTag || tag == GroupOptionTag));
  Record->FirmwareUpdateLoader =
      (optionalSize == sizeof(FirmwareUpdateLoaderData) &&
       common::CompareBytes(optional, FirmwareUpdateLoaderData, sizeof(FirmwareUpdateLoaderData)) == 0);
}

void DeleteRecord(BootOrderRecord *Record) {
  BootVariableName name(Record->Number);
  RuntimeServices()->SetVariable(name.Text, &EFI_GLOBAL_VARIABLE, StoredOptionAttributes, 0, nullptr);
  // A deletion that failed leaves the variable; the record is gone all the
  // same.
  Record->Deleted = TRUE;
}

void ReleaseRecords(RecordSet *Set) {
  for (UINTN i = 0; i < Set->Count; ++i) PoolRelease(Set->Records[i].Data);
  PoolRelease(Set->Records);
  *Set = {};
}

RecordSet ReadRecords() {
  RecordSet set = {};
  UINTN orderSize = 0;
  void *order = nullptr;
  if (EFI_ERROR(VarReadAlloc(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &orderSize, &order))) {
    PoolRelease(order);
    return set;
  }
  auto orderOwner = PoolOwner(order);
  UINTN entries = orderSize / sizeof(UINT16);
  if (entries == 0) return set;
  set.Records = static_cast<BootOrderRecord *>(PoolAllocZeroed(entries * sizeof(BootOrderRecord)));
  if (set.Records == nullptr) return set;
  // One record per variable: a number "BootOrder" repeats is the same
  // option, and two records of it would make it its own duplicate and
  // delete it.
  constexpr UINTN OptionNumbers = 0x10000;
  auto *seen = static_cast<UINT8 *>(PoolAllocZeroed(OptionNumbers / 8));
  auto seenOwner = PoolOwner(seen);
  if (seen == nullptr) {
    ReleaseRecords(&set);
    return set;
  }
  for (UINTN i = 0; i < entries; ++i) {
    UINT16 number = common::LoadUnaligned<UINT16>(Bytes(order) + i * sizeof(UINT16));
    const UINT8 bit = static_cast<UINT8>(1u << (number % 8));
    if ((seen[number / 8] & bit) != 0) continue;
    seen[number / 8] |= bit;
    BootVariableName name(number);
    void *data = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(VarReadAlloc(name.Text, &EFI_GLOBAL_VARIABLE, nullptr, &size, &data))) {
      PoolRelease(data);
      continue;
    }
    if (!ValidateLoadOption(data, size)) {
      RuntimeServices()->SetVariable(name.Text, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
      PoolRelease(data);
      continue;
    }
    FillRecord(&set.Records[set.Count++], number, static_cast<UINT8 *>(data), size);
  }
  return set;
}

BOOLEAN SameText(const CHAR16 *A, const CHAR16 *B) {
  UINTN i = 0;
  for (; A[i] != 0 && B[i] != 0; ++i) {
    if (A[i] != B[i]) return FALSE;
  }
  return A[i] == B[i] ? TRUE : FALSE;
}

// The last node of a well-formed path when it is a file-path node.
const EFI_DEVICE_PATH_PROTOCOL *LastFileNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!DpIsWellFormed(Path)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *last = DpLastNode(Path);
  return (last != nullptr && last->Type == MEDIA_DEVICE_PATH && last->SubType == MEDIA_FILEPATH_DP) ? last : nullptr;
}

// The file-path node names Path, ASCII letters folded. Its name is read by
// bytes: inside a stored option a node need not sit on a character boundary.
BOOLEAN FileNodeNames(const EFI_DEVICE_PATH_PROTOCOL *Node, const CHAR16 *Path) {
  if (Node == nullptr) return FALSE;
  UINTN characters = (DevicePathNodeLength(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
  const UINT8 *name = Bytes(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (UINTN i = 0; i < characters; ++i) {
    if (FoldAsciiLetter(CharAt(name, i)) != FoldAsciiLetter(Path[i])) return FALSE;
    if (Path[i] == 0) return TRUE;
  }
  return FALSE;
}

// The same first 42 bytes, read only from paths that are well formed and
// at least that long.
BOOLEAN SameLeadingBytes(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  if (!DpIsWellFormed(A) || !DpIsWellFormed(B)) return FALSE;
  if (DpSize(A) < LeadingPathBytes || DpSize(B) < LeadingPathBytes) return FALSE;
  return common::CompareBytes(A, B, LeadingPathBytes) == 0 ? TRUE : FALSE;
}

// Hibernation resumes through whatever boots first: Windows Boot Manager,
// when its partition is here, goes before the first other loader.
void MoveWindowsBootManagerForward(RecordSet *Set) {
  if (State().BootMode != BOOT_ON_S4_RESUME) return;
  for (UINTN i = 0; i < Set->Count; ++i) {
    BootOrderRecord &record = Set->Records[i];
    if (record.Deleted || record.FirmwareCreated || !SameText(record.Description, WindowsBootManager)) continue;
    if (FindPartitionHandle(record.FilePath) == nullptr) continue;
    for (UINTN j = 0; j < i; ++j) {
      BootOrderRecord &earlier = Set->Records[j];
      if (earlier.Deleted || SameHardDrivePath(record.FilePath, earlier.FilePath)) continue;
      BootOrderRecord swap = earlier;
      earlier = record;
      record = swap;
      break;
    }
  }
}

// The preferred file of Group opens read-only on the partition Path names.
BOOLEAN PreferredFileExists(const EFI_DEVICE_PATH_PROTOCOL *Path, const OsLoaderGroup &Group) {
  EFI_HANDLE partition = FindPartitionHandle(Path);
  if (partition == nullptr) return FALSE;
  auto *fs = ProtocolOn<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(partition, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  EFI_FILE_PROTOCOL *root = nullptr;
  if (fs == nullptr || EFI_ERROR(fs->OpenVolume(fs, &root)) || root == nullptr) return FALSE;
  BOOLEAN opened = FileOpensOnVolume(root, Group.Preferred.Path);
  root->Close(root);
  return opened;
}

// Rewrites the record's variable to boot the group's shim under its name,
// the rest of the option as it was. Without pool the variable stays.
void RewriteToPreferred(BootOrderRecord *Record, const EFI_DEVICE_PATH_PROTOCOL *OldNode, const OsLoaderGroup &Group) {
  const UINT8 *data = Record->Data;
  UINT16 oldListLength = common::LoadUnaligned<UINT16>(data + 4);
  UINTN oldDescriptionBytes = (DescriptionLength(Record->Description) + 1) * sizeof(CHAR16);
  const UINT8 *oldList = data + EFI_LOAD_OPTION_FIXED_SIZE + oldDescriptionBytes;
  const UINT8 *optional = oldList + oldListLength;
  UINTN optionalSize = Record->DataSize - static_cast<UINTN>(optional - data);
  UINTN before = static_cast<UINTN>(Bytes(OldNode) - oldList);
  UINTN oldNodeLength = DevicePathNodeLength(OldNode);
  UINTN after = oldListLength - before - oldNodeLength;
  UINTN newNodeLength =
      sizeof(EFI_DEVICE_PATH_PROTOCOL) + (DescriptionLength(Group.Preferred.Path) + 1) * sizeof(CHAR16);
  UINTN newListLength = before + newNodeLength + after;
  // The list length is a 16-bit field.
  if (newListLength > 0xFFFF) return;
  UINTN descriptionBytes = (DescriptionLength(Group.Preferred.Name) + 1) * sizeof(CHAR16);
  UINTN size = EFI_LOAD_OPTION_FIXED_SIZE + descriptionBytes + newListLength + optionalSize;
  auto *fresh = static_cast<UINT8 *>(PoolAlloc(size));
  if (fresh == nullptr) return;
  common::StoreUnaligned<UINT32>(fresh, Record->Attributes);
  common::StoreUnaligned<UINT16>(fresh + 4, static_cast<UINT16>(newListLength));
  UINT8 *p = fresh + EFI_LOAD_OPTION_FIXED_SIZE;
  common::CopyBytes(p, Group.Preferred.Name, descriptionBytes);
  p += descriptionBytes;
  common::CopyBytes(p, oldList, before);
  p += before;
  EFI_DEVICE_PATH_PROTOCOL header = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {0, 0}};
  SetDevicePathNodeLength(&header, newNodeLength);
  common::CopyBytes(p, &header, sizeof(header));
  common::CopyBytes(p + sizeof(header), Group.Preferred.Path, newNodeLength - sizeof(header));
  p += newNodeLength;
  common::CopyBytes(p, Bytes(OldNode) + oldNodeLength, after);
  p += after;
  if (optionalSize != 0) common::CopyBytes(p, optional, optionalSize);
  BootVariableName name(Record->Number);
  RuntimeServices()->SetVariable(name.Text, &EFI_GLOBAL_VARIABLE, StoredOptionAttributes, size, fresh);
  PoolRelease(Record->Data);
  FillRecord(Record, Record->Number, fresh, size);
}

// A distribution's shim is preferred over its grub: a grub option behind
// the shim option goes, and a grub option in front is turned into the shim
// option when the shim is on its partition.
void PreferShim(RecordSet *Set) {
  if (Set->Count < 2) return;
  BootOrderRecord &first = Set->Records[0];
  if (first.Deleted || first.FirmwareCreated) return;
  const EFI_DEVICE_PATH_PROTOCOL *node = LastFileNode(first.FilePath);
  if (node == nullptr) return;
  for (const OsLoaderGroup &group : DistroLoaderGroups) {
    if (!FileNodeNames(node, group.Preferred.Path)) continue;
    for (UINTN l = 1; l < Set->Count; ++l) {
      BootOrderRecord &other = Set->Records[l];
      if (other.Deleted || other.FirmwareCreated || !SameLeadingBytes(first.FilePath, other.FilePath)) continue;
      if (!FileNodeNames(LastFileNode(other.FilePath), group.Second.Path)) continue;
      DeleteRecord(&other);
      break;
    }
    return;
  }
  for (const OsLoaderGroup &group : DistroLoaderGroups) {
    if (!FileNodeNames(node, group.Second.Path) || !PreferredFileExists(first.FilePath, group)) continue;
    RewriteToPreferred(&first, node, group);
    return;
  }
}

BOOLEAN Hidden(const BootOrderRecord &Record) { return (Record.Attributes & LOAD_OPTION_HIDDEN) != 0 ? TRUE : FALSE; }

// Duplicates of a present loader go, the earlier one staying; the firmware's
// own options for a GPT partition that is gone go too. Options an operating
// system wrote for an absent disk stay.
BOOLEAN DeleteDuplicatesAndStale(RecordSet *Set) {
  BOOLEAN changed = FALSE;
  for (UINTN k = 0; k < Set->Count; ++k) {
    BootOrderRecord &record = Set->Records[k];
    if (record.Deleted) continue;
    const EFI_DEVICE_PATH_PROTOCOL *drive = FirstHardDriveNode(record.FilePath);
    if (drive == nullptr) continue;
    if (FindPartitionHandle(record.FilePath) != nullptr) {
      if (record.FirmwareCreated) continue;
      for (UINTN l = 0; l < Set->Count; ++l) {
        BootOrderRecord &other = Set->Records[l];
        if (l == k || other.Deleted) continue;
        if (!SameHardDrivePath(record.FilePath, other.FilePath)) continue;
        if (record.FirmwareUpdateLoader != other.FirmwareUpdateLoader || Hidden(record) || Hidden(other)) continue;
        DeleteRecord(&other);
        changed = TRUE;
      }
    } else {
      HARDDRIVE_DEVICE_PATH node;
      common::CopyBytes(&node, drive, sizeof(node));
      if (node.MBRType == MBR_TYPE_EFI_PARTITION_TABLE_HEADER && record.FirmwareCreated) {
        DeleteRecord(&record);
        changed = TRUE;
      }
    }
  }
  return changed;
}

void WriteRemainingOrder(const RecordSet &Set) {
  auto *order = static_cast<UINT16 *>(PoolAlloc((Set.Count == 0 ? 1 : Set.Count) * sizeof(UINT16)));
  if (order == nullptr) return;
  UINTN count = 0;
  for (UINTN i = 0; i < Set.Count; ++i) {
    if (!Set.Records[i].Deleted) order[count++] = Set.Records[i].Number;
  }
  RuntimeServices()->SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, StoredOptionAttributes, count * sizeof(UINT16),
                                 order);
  PoolRelease(order);
}

}  // namespace

EFI_STATUS CleanUpOsLoaderOptions() {
  if (RuntimeServices() == nullptr || BootServices() == nullptr) return EFI_NOT_READY;
  RecordSet set = ReadRecords();
  if (set.Count == 0) {
    ReleaseRecords(&set);
    return EFI_SUCCESS;
  }
  MoveWindowsBootManagerForward(&set);
  PreferShim(&set);
  if (DeleteDuplicatesAndStale(&set)) WriteRemainingOrder(set);
  ReleaseRecords(&set);
  return EFI_SUCCESS;
}

}  // namespace bootselect
