// The last-boot records kept for the next boot's fast-boot policy: what was
// booted, from which device, and the serial number of its disk.
#include "bootselect/boot/boot_loop.h"
#include "bootselect/boot/fast_boot.h"
#include "bootselect/boot/legacy_device_order.h"
#include "bootselect/options/load_option_format.h"
#include "bootselect/options/os_loader_recognition.h"
#include "common/unaligned.h"
#include "uefi/protocol/block_io.h"

namespace bootselect {

namespace {

// Lowest-numbered BootPriority wins; these and above are never booted.
constexpr UINT16 FirstUnbootablePriority = BBS_DO_NOT_BOOT_FROM;

// A failed write only costs the next boot its fast boot; a variable of
// other attributes is replaced.
void WriteFastBootVariable(const CHAR16 *Name, UINTN Size, const void *Data) {
  VarWriteRetry(Name, &FastBootVariableGuid, FastBootVariableAttributes, Size, Data);
}

void CloseRecordEvent(EFI_EVENT Event) {
  FastBootState &fastBoot = State().FastBoot;
  if (Event != nullptr) BootServices()->CloseEvent(Event);
  if (fastBoot.RecordEvent == Event) fastBoot.RecordEvent = nullptr;
}

BOOLEAN BbsPopupWasUsed() {
  UINT32 value = 0;
  UINTN size = sizeof(value);
  EFI_STATUS status =
      RuntimeServices()->GetVariable(BbsPopupCalledVariableName, &FastBootVariableGuid, nullptr, &size, &value);
  return (!EFI_ERROR(status) && size == sizeof(value) && value == BbsPopupCalledValue) ? TRUE : FALSE;
}

// The bootable BBS entry of the smallest priority, the first of equals.
const BBS_TABLE *FirstBbsEntry(const BBS_TABLE *Table, UINT16 Count) {
  const BBS_TABLE *chosen = nullptr;
  for (UINT16 i = 0; Table != nullptr && i < Count; ++i) {
    if (Table[i].BootPriority >= FirstUnbootablePriority) continue;
    if (chosen == nullptr || Table[i].BootPriority < chosen->BootPriority) chosen = &Table[i];
  }
  return chosen;
}

BOOLEAN StartsWithHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return (Path->Type == MEDIA_DEVICE_PATH && Path->SubType == MEDIA_HARDDRIVE_DP) ? TRUE : FALSE;
}

// The whole path to the boot target, as the next boot's fast boot loads it
// without the option list: a short form is expanded onto its partition, and
// a bare device gets its removable-media file, which must be there.
EFI_STATUS FullBootPath(const EFI_DEVICE_PATH_PROTOCOL *Path, const FastBootPathMarks &Marks,
                        EFI_DEVICE_PATH_PROTOCOL **Full) {
  *Full = nullptr;
  if (StartsWithHardDriveNode(Path)) {
    EFI_HANDLE partition = FindPartitionHandle(Path);
    EFI_DEVICE_PATH_PROTOCOL *partitionPath = partition != nullptr ? HandlePath(partition) : nullptr;
    if (partitionPath == nullptr) return EFI_UNSUPPORTED;
    *Full = DpConcat(partitionPath, NextDevicePathNode(Path));
    return *Full != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  if ((Path->Type == MEDIA_DEVICE_PATH && Path->SubType == MEDIA_VENDOR_DP) || Marks.DriveWithFile) {
    *Full = DpClone(Path);
    return *Full != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  auto full = PoolOwner(AppendRemovableMediaFile(Path));
  if (!full) return EFI_OUT_OF_RESOURCES;
  auto *cursor = full.Get();
  EFI_HANDLE device = nullptr;
  EFI_STATUS status = BootServices()->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &cursor, &device);
  if (EFI_ERROR(status)) return status;
  status = FileExistsOnDevice(device, full.Get());
  if (EFI_ERROR(status)) return status;
  *Full = DpClone(full.Get());
  return *Full != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

}  // namespace

EFI_STATUS RecordLegacyBootDevice(UINT8 *LastBoot) {
  EFI_LEGACY_BIOS_PROTOCOL *legacy = nullptr;
  UINT16 bbsCount = 0;
  BBS_TABLE *bbsTable = nullptr;
  EFI_STATUS status = ReadBbsTable(&legacy, &bbsCount, &bbsTable);
  if (EFI_ERROR(status)) return status;
  const BBS_TABLE *entry = FirstBbsEntry(bbsTable, bbsCount);
  if (entry == nullptr) return EFI_NOT_FOUND;
  // Only a hard disk is known again next time by its path and serial.
  if (entry->DeviceType != BBS_HARDDISK) return EFI_UNSUPPORTED;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the compatibility module keeps the handle in IBV1 and IBV2
  auto *disk = reinterpret_cast<EFI_HANDLE>((static_cast<UINTN>(entry->IBV2) << 32) | entry->IBV1);
  EFI_DEVICE_PATH_PROTOCOL *path = disk != nullptr ? HandlePath(disk) : nullptr;
  if (path == nullptr) return EFI_NOT_FOUND;
  if (EFI_ERROR(DpValidate(path))) return EFI_UNSUPPORTED;
  common::StoreUnaligned<UINT16>(LastBoot + last_boot::Checksum, BbsDescriptionChecksum(entry));
  WriteFastBootVariable(FastBootOptionVariableName, DpSize(path), path);
  if (State().FastBoot.Policy != nullptr && State().FastBoot.Policy->StorageMode != FastBootStorageNone) {
    UINT8 serial[FastBootHddSerialSize];
    if (!EFI_ERROR(ReadDiskSerial(disk, serial))) {
      WriteFastBootVariable(FastBootHddSerialVariableName, sizeof(serial), serial);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS RecordUefiBootDevice(const UINT8 *LoadOption, UINTN Size) {
  LoadOptionLayout layout;
  if (LoadOption == nullptr || !GetLoadOptionLayout(LoadOption, Size, &layout)) return EFI_INVALID_PARAMETER;
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(LoadOption + layout.FilePathOffset);
  FastBootPathMarks marks = {FALSE, FALSE};
  if (!IsFastBootCandidatePath(path, &marks)) return EFI_UNSUPPORTED;
  // The next boot refuses a record whose optional data passes the cap, so
  // none is written.
  if (layout.OptionalDataSize > FastBootOptionalDataLimit) return EFI_UNSUPPORTED;
  EFI_DEVICE_PATH_PROTOCOL *full = nullptr;
  EFI_STATUS status = FullBootPath(path, marks, &full);
  if (EFI_ERROR(status)) return status;
  auto fullOwner = PoolOwner(full);
  if (EFI_ERROR(DpValidate(full))) return EFI_UNSUPPORTED;
  const UINTN pathSize = DpSize(full);
  const auto optionalSize = static_cast<UINT32>(layout.OptionalDataSize);
  const UINTN recordSize = pathSize + sizeof(UINT32) + optionalSize;
  auto record = PoolOwner(static_cast<UINT8 *>(PoolAlloc(recordSize)));
  if (!record) return EFI_OUT_OF_RESOURCES;
  common::CopyBytes(record.Get(), full, pathSize);
  common::StoreUnaligned<UINT32>(record.Get() + pathSize, optionalSize);
  common::CopyBytes(record.Get() + pathSize + sizeof(UINT32), LoadOption + layout.OptionalDataOffset, optionalSize);
  WriteFastBootVariable(FastBootOptionVariableName, recordSize, record.Get());
  return EFI_SUCCESS;
}

void EFIAPI RecordLastBoot(EFI_EVENT Event, void *) {
  FastBootPolicy *policy = State().FastBoot.Policy;
  // The user picked this boot's device by hand: it says nothing about the
  // next boot.
  if (BbsPopupWasUsed()) {
    ResetFastBootState();
    CloseRecordEvent(Event);
    return;
  }
  UINT8 lastBoot[LastBootRecordSize] = {};
  UINTN size = sizeof(lastBoot);
  if (!EFI_ERROR(
          RuntimeServices()->GetVariable(LastBootVariableName, &FastBootVariableGuid, nullptr, &size, lastBoot))) {
    const UINT32 count = common::LoadUnaligned<UINT32>(lastBoot + last_boot::BootCount);
    common::StoreUnaligned<UINT32>(lastBoot + last_boot::BootCount, count + 1);
    if (policy != nullptr) common::StoreUnaligned<UINT16>(lastBoot + last_boot::OptionNumber, policy->LastBootOption);
    WriteFastBootVariable(LastBootVariableName, sizeof(lastBoot), lastBoot);
    CloseRecordEvent(Event);
    return;
  }
  common::ZeroBytes(lastBoot, sizeof(lastBoot));
  UINT16 number = 0;
  UINT8 *option = nullptr;
  UINTN optionSize = 0;
  if (EFI_ERROR(FirstActiveBootOption(&number, &option, &optionSize))) {
    CloseRecordEvent(Event);
    return;
  }
  auto optionOwner = PoolOwner(option);
  LoadOptionLayout layout;
  EFI_STATUS status = EFI_UNSUPPORTED;
  if (GetLoadOptionLayout(option, optionSize, &layout)) {
    common::StoreUnaligned<UINT16>(lastBoot + last_boot::OptionNumber, number);
    const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(option + layout.FilePathOffset);
    if (path->Type == BBS_DEVICE_PATH) {
      lastBoot[last_boot::Flags] = 0;
      status = RecordLegacyBootDevice(lastBoot);
    } else {
      lastBoot[last_boot::Flags] = last_boot::FlagUefi;
      status = RecordUefiBootDevice(option, optionSize);
    }
  }
  if (!EFI_ERROR(status)) WriteFastBootVariable(LastBootVariableName, sizeof(lastBoot), lastBoot);
  CloseRecordEvent(Event);
}

void ClearLastBootFailed() {
  UINT32 attributes = 0;
  UINTN size = 0;
  void *value = nullptr;
  if (!EFI_ERROR(VarReadAlloc(LastBootFailedVariableName, &FastBootVariableGuid, &attributes, &size, &value)) &&
      size != 0) {
    common::ZeroBytes(value, size);
    RuntimeServices()->SetVariable(LastBootFailedVariableName, &FastBootVariableGuid, attributes, size, value);
  }
  PoolRelease(value);
}

void EFIAPI ClearLastBootFailedNotify(EFI_EVENT, void *) { ClearLastBootFailed(); }

EFI_STATUS ResetFastBootState() {
  FastBootState &fastBoot = State().FastBoot;
  fastBoot.Launched = FALSE;
  ClearLastBootFailed();
  if (fastBoot.Policy == nullptr || fastBoot.Policy->LastBootValid == 0) return EFI_SUCCESS;
  UINT32 attributes = 0;
  UINTN size = 0;
  void *value = nullptr;
  if (!EFI_ERROR(VarReadAlloc(LastBootVariableName, &FastBootVariableGuid, &attributes, &size, &value))) {
    // The next ReadyToBoot finds no record and makes a fresh one.
    RuntimeServices()->SetVariable(LastBootVariableName, &FastBootVariableGuid, attributes, 0, nullptr);
  }
  PoolRelease(value);
  return EFI_SUCCESS;
}

}  // namespace bootselect
