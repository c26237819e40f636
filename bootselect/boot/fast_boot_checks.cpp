// The checks of the last boot device before a fast boot, and the one way to
// the record the policy carries from the last boot.
#include "bootselect/boot/fast_boot.h"
#include "bootselect/boot/legacy_device_order.h"
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/built_in_shell.h"
#include "bootselect/options/load_option_format.h"
#include "bootselect/options/option_discovery.h"
#include "bootselect/options/path_nodes.h"
#include "common/unaligned.h"
#include "hw/hw.h"
#include "uefi/protocol/block_io.h"

namespace bootselect {

namespace {

// Positions of the recorded path whose node kind matched the option's first
// node but whose bytes did not, after which the search gives up.
constexpr UINTN PathSearchMismatchLimit = 50;
// A BBS description is summed over at most this many characters.
constexpr UINTN BbsDescriptionChecksumLimit = 50;
// The segment-and-offset pair the option ROM writes for a description.
constexpr UINTN RealModeParagraph = 16;

static_assert(FastBootHddSerialOffset == AtaSerialOffset && FastBootHddSerialSize == AtaSerialLength,
              "the recorded serial is the serial field of the identify data");

const UINT8 *Bytes(const void *Path) { return static_cast<const UINT8 *>(Path); }

BOOLEAN IsNodeOf(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return (Node->Type == Type && Node->SubType == SubType) ? TRUE : FALSE;
}

// Disks behind a SATA or ATAPI node were connected by the storage entry of
// the sequence already; anything else (USB, NVMe behind a bridge) is
// connected along its path here.
void ConnectUnlessAta(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (PathHasNode(Path, MESSAGING_DEVICE_PATH, MSG_SATA_DP) || PathHasNode(Path, MESSAGING_DEVICE_PATH, MSG_ATAPI_DP)) {
    return;
  }
  ConnectDevicePathChain(Path);
}

EFI_STATUS LocateBlockIo(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle) {
  auto *cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  *Handle = nullptr;
  return BootServices()->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &cursor, Handle);
}

}  // namespace

const EFI_DEVICE_PATH_PROTOCOL *RecordedBootPath() {
  FastBootPolicy *policy = State().FastBoot.Policy;
  if (policy == nullptr) return nullptr;
  const UINT8 *record = policy->LastBootRecord;
  if (record == nullptr) return nullptr;
  // The policy gives no size for its record: only the path's own structure,
  // within the common bound, says where it ends, and a path without its end
  // node inside the bound is refused before anything walks it.
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(record);
  if (EFI_ERROR(DpValidate(path))) return nullptr;
  if (policy->LastBootWasUefi == 1) {
    UINT32 optionalDataSize = common::LoadUnaligned<UINT32>(record + DpSize(path));
    if (optionalDataSize > FastBootOptionalDataLimit) return nullptr;
  }
  return path;
}

EFI_STATUS RecordedOptionalData(UINT32 *Size, const UINT8 **Data) {
  if (Size == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_DEVICE_PATH_PROTOCOL *path = RecordedBootPath();
  if (path == nullptr || State().FastBoot.Policy->LastBootWasUefi != 1) return EFI_NOT_FOUND;
  const UINT8 *sizeField = Bytes(path) + DpSize(path);
  *Size = common::LoadUnaligned<UINT32>(sizeField);
  *Data = sizeField + sizeof(UINT32);
  return EFI_SUCCESS;
}

BOOLEAN IsFastBootCandidatePath(const EFI_DEVICE_PATH_PROTOCOL *Path, FastBootPathMarks *Marks) {
  FastBootPathMarks marks = {FALSE, FALSE};
  BOOLEAN candidate = FALSE;
  if (Path != nullptr && !EFI_ERROR(DpValidate(Path))) {
    candidate = TRUE;
    for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEndType(node); node = NextDevicePathNode(node)) {
      // Network and optical boots depend on what a server or a disc holds
      // this time; legacy BBS paths name no device at all.
      if (node->Type == BBS_DEVICE_PATH || IsNodeOf(node, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP) ||
          IsNodeOf(node, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP)) {
        candidate = FALSE;
        break;
      }
      if (IsNodeOf(node, MESSAGING_DEVICE_PATH, MSG_USB_DP)) marks.ViaUsb = TRUE;
      if (IsNodeOf(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
        if (IsNodeOf(NextDevicePathNode(node), MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) marks.DriveWithFile = TRUE;
        break;
      }
    }
  }
  if (Marks != nullptr) *Marks = marks;
  return candidate;
}

EFI_STATUS FileExistsOnDevice(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return EFI_DEVICE_ERROR;
  const EFI_DEVICE_PATH_PROTOCOL *file = FindPathNode(DevicePath, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP);
  if (file == nullptr) return EFI_DEVICE_ERROR;
  return OpenFileNodeReadOnly(Handle, file);
}

BOOLEAN PathOccursIn(const EFI_DEVICE_PATH_PROTOCOL *Recorded, const EFI_DEVICE_PATH_PROTOCOL *OptionPath) {
  if (Recorded == nullptr || OptionPath == nullptr || EFI_ERROR(DpValidate(Recorded)) ||
      EFI_ERROR(DpValidate(OptionPath))) {
    return FALSE;
  }
  const UINTN recordedSize = DpSize(Recorded);
  const UINTN optionSize = DpSize(OptionPath);
  UINTN mismatches = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Recorded; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    const UINTN offset = static_cast<UINTN>(Bytes(node) - Bytes(Recorded));
    if (recordedSize - offset < optionSize) return FALSE;
    if (!IsNodeOf(node, OptionPath->Type, OptionPath->SubType)) continue;
    if (common::CompareBytes(node, OptionPath, optionSize) == 0) return TRUE;
    if (++mismatches >= PathSearchMismatchLimit) return FALSE;
  }
  return FALSE;
}

UINT16 BbsDescriptionChecksum(const BBS_TABLE *Entry) {
  if (Entry == nullptr) return 0;
  const UINTN address = static_cast<UINTN>(Entry->DescStringSegment) * RealModeParagraph + Entry->DescStringOffset;
  // 0000:0000 is the interrupt vector table, never a description.
  if (address == 0) return 0;
  UINT16 sum = 0;
  for (UINTN i = 0; i < BbsDescriptionChecksumLimit; ++i) {
    UINT8 c = hw::MmioRead8(address + i);
    if (c == 0) break;
    sum = static_cast<UINT16>(sum + c);
  }
  return sum;
}

EFI_STATUS FirstActiveBootOption(UINT16 *Number, UINT8 **Option, UINTN *Size) {
  *Option = nullptr;
  *Size = 0;
  void *order = nullptr;
  UINTN orderSize = 0;
  EFI_STATUS status = GlobalVarReadNew(u"BootOrder", &order, &orderSize);
  if (EFI_ERROR(status)) return status;
  auto orderOwner = PoolOwner(static_cast<UINT8 *>(order));
  for (UINTN i = 0; i + 1 < orderSize; i += sizeof(UINT16)) {
    const UINT16 number = common::LoadUnaligned<UINT16>(orderOwner.Get() + i);
    BootVariableName name(number);
    void *data = nullptr;
    UINTN size = 0;
    status = GlobalVarReadNew(name.Text, &data, &size);
    if (EFI_ERROR(status)) return status;
    if (!ValidateLoadOption(data, size) || (common::LoadUnaligned<UINT32>(data) & LOAD_OPTION_ACTIVE) == 0) {
      PoolRelease(data);
      continue;
    }
    *Number = number;
    *Option = static_cast<UINT8 *>(data);
    *Size = size;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ReadDiskSerial(EFI_HANDLE Disk, UINT8 *Serial) {
  EFI_DISK_INFO_PROTOCOL *info = AtaDiskInfo(Disk);
  if (info == nullptr) return EFI_UNSUPPORTED;
  UINT8 identify[AtaIdentifySize];
  // Any failure of Identify is a device error here, so that it is never
  // taken for "no serial to compare".
  if (EFI_ERROR(AtaIdentify(info, identify))) return EFI_DEVICE_ERROR;
  common::CopyBytes(Serial, identify + FastBootHddSerialOffset, FastBootHddSerialSize);
  return EFI_SUCCESS;
}

EFI_STATUS CheckFirstBootOption() {
  FastBootPolicy *policy = State().FastBoot.Policy;
  if (policy == nullptr) return EFI_NOT_FOUND;
  if (policy->CheckBootOrder == 0) return EFI_SUCCESS;
  UINT16 number = 0;
  UINT8 *option = nullptr;
  UINTN size = 0;
  EFI_STATUS status = FirstActiveBootOption(&number, &option, &size);
  if (EFI_ERROR(status)) return status;
  auto optionOwner = PoolOwner(option);
  if (number == policy->LastBootOption) return EFI_SUCCESS;
  LoadOptionLayout layout;
  if (!GetLoadOptionLayout(option, size, &layout)) return EFI_UNSUPPORTED;
  // An option renumbered or recreated in short form still boots the same
  // target when its path is the tail of the recorded full path.
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(option + layout.FilePathOffset);
  if (!PathOccursIn(RecordedBootPath(), path)) return EFI_UNSUPPORTED;
  policy->LastBootOption = number;
  return EFI_SUCCESS;
}

EFI_STATUS CheckUefiLastBootDevice() {
  const EFI_DEVICE_PATH_PROTOCOL *path = RecordedBootPath();
  if (path == nullptr) return EFI_NOT_FOUND;
  if (StartsWithShellNode(path, DpSize(path))) {
    PublishBuiltInShell();
    return EFI_SUCCESS;
  }
  ConnectUnlessAta(path);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = LocateBlockIo(path, &handle);
  if (EFI_ERROR(status)) return status;
  return FileExistsOnDevice(handle, path);
}

EFI_STATUS CheckLegacyLastBootDevice() {
  FastBootState &fastBoot = State().FastBoot;
  FastBootPolicy *policy = fastBoot.Policy;
  if (policy == nullptr) return EFI_NOT_FOUND;
  const EFI_DEVICE_PATH_PROTOCOL *path = RecordedBootPath();
  FastBootPathMarks marks = {FALSE, FALSE};
  if (path == nullptr || !IsFastBootCandidatePath(path, &marks)) return EFI_NOT_FOUND;
  // A legacy boot from a USB disk needs the USB stack the fast boot would
  // otherwise leave unconnected.
  if (marks.ViaUsb && policy->UsbMode == 0) return EFI_NOT_FOUND;
  ConnectUnlessAta(path);
  EFI_HANDLE disk = nullptr;
  EFI_STATUS status = LocateBlockIo(path, &disk);
  if (EFI_ERROR(status)) return status;
  fastBoot.LegacyBootDisk = disk;
  EFI_LEGACY_BIOS_PROTOCOL *legacy = nullptr;
  UINT16 bbsCount = 0;
  BBS_TABLE *bbsTable = nullptr;
  status = ReadBbsTable(&legacy, &bbsCount, &bbsTable);
  if (EFI_ERROR(status)) return status;
  if (policy->StorageMode == FastBootStorageNone) return EFI_SUCCESS;
  UINT8 serial[FastBootHddSerialSize];
  status = ReadDiskSerial(disk, serial);
  if (status == EFI_UNSUPPORTED) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;
  UINT8 recorded[FastBootHddSerialSize];
  UINTN recordedSize = sizeof(recorded);
  status = RuntimeServices()->GetVariable(FastBootHddSerialVariableName, &FastBootVariableGuid, nullptr, &recordedSize,
                                          recorded);
  if (EFI_ERROR(status)) return status;
  // Another serial number: the disk was exchanged since the record was made.
  if (recordedSize != sizeof(recorded) || common::CompareBytes(recorded, serial, sizeof(serial)) != 0) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
