// Until the end of DXE no image runs that does not come from trusted
// firmware: it is refused and remembered, and the boot flow reloads it
// later through the deferred image load protocol. An image let through
// between the end of DXE and the SMM ready-to-lock point stops the platform
// when ready-to-lock arrives.
#include "imageauth/decisions.h"
#include "hw/hw.h"
#include "uefi/protocol/smm_ready_to_lock.h"
#include "uefi/protocol/status_code.h"

namespace imageauth {

namespace {

DeferredImageRecord *FindRecord(const EFI_DEVICE_PATH_PROTOCOL *file, UINTN size) {
  DecisionState &decisions = Decisions();
  for (UINTN i = 0; i < decisions.DeferredCount; ++i) {
    DeferredImageRecord &record = decisions.Deferred[i];
    if (record.DevicePath == file) return &record;
    // A path that cannot be sized matches nothing, and no byte past the
    // stored copy is compared.
    if (size == 0 || size > DpSizeIfWellFormed(record.DevicePath)) continue;
    if (common::CompareBytes(record.DevicePath, file, size) == 0) return &record;
  }
  return nullptr;
}

void Remember(const EFI_DEVICE_PATH_PROTOCOL *file, BOOLEAN bootPolicy) {
  DecisionState &decisions = Decisions();
  EFI_DEVICE_PATH_PROTOCOL *copy = DpCloneIfWellFormed(file);
  if (copy == nullptr) return;
  auto *grown =
      static_cast<DeferredImageRecord *>(PoolAllocZeroed((decisions.DeferredCount + 1) * sizeof(DeferredImageRecord)));
  if (grown == nullptr) {
    PoolRelease(copy);
    return;
  }
  if (decisions.Deferred != nullptr) {
    common::CopyBytes(grown, decisions.Deferred, decisions.DeferredCount * sizeof(DeferredImageRecord));
    PoolRelease(decisions.Deferred);
  }
  grown[decisions.DeferredCount] = {copy, bootPolicy, FALSE};
  decisions.Deferred = grown;
  ++decisions.DeferredCount;
}

// Drops the records of images loaded again after the end of DXE. Their path
// copies stay allocated: callers may still hold pointers handed out earlier.
void Compact() {
  DecisionState &decisions = Decisions();
  UINTN kept = 0;
  for (UINTN i = 0; i < decisions.DeferredCount; ++i) {
    if (!decisions.Deferred[i].Dispatched) decisions.Deferred[kept++] = decisions.Deferred[i];
  }
  decisions.DeferredCount = kept;
}

}  // namespace

EFI_STATUS DeferImage(const EFI_DEVICE_PATH_PROTOCOL *File, BOOLEAN BootPolicy) {
  if (File == nullptr) return EFI_SUCCESS;
  DecisionState &decisions = Decisions();
  UINTN size = DpSizeIfWellFormed(File);
  DeferredImageRecord *record = FindRecord(File, size);
  if (decisions.EndOfDxeReached) {
    decisions.ImageDispatchedAfterEndOfDxe = TRUE;
    if (record != nullptr) record->Dispatched = TRUE;
    return EFI_SUCCESS;
  }
  if (record == nullptr) Remember(File, BootPolicy);
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, void **Image, UINTN *ImageSize,
                               BOOLEAN *BootOption) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      BootOption == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ImageIndex == 0) Compact();
  DecisionState &decisions = Decisions();
  if (ImageIndex >= decisions.DeferredCount) return EFI_NOT_FOUND;
  const DeferredImageRecord &record = decisions.Deferred[ImageIndex];
  *ImageDevicePath = record.DevicePath;
  *BootOption = record.BootPolicy;
  *Image = nullptr;
  *ImageSize = 0;
  return EFI_SUCCESS;
}

void EFIAPI OnEndOfDxe(EFI_EVENT, void *) { Decisions().EndOfDxeReached = TRUE; }

void EFIAPI ReadyToLockCheck(EFI_EVENT Event, void *) {
  EFI_BOOT_SERVICES *bs = BootServices();
  void *readyToLock = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &readyToLock))) return;
  bs->CloseEvent(Event);
  DecisionState &decisions = Decisions();
  if (!decisions.ImageDispatchedAfterEndOfDxe) return;

  if (decisions.StatusCode == nullptr) {
    void *statusCode = nullptr;
    if (!EFI_ERROR(bs->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &statusCode))) {
      decisions.StatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL *>(statusCode);
    }
  }
  if (decisions.StatusCode != nullptr) {
    decisions.StatusCode->ReportStatusCode(ReadyToLockErrorType, ReadyToLockErrorValue, 0, &ImageAuthCallerIdGuid,
                                           nullptr);
  }
  // An image ran before the platform was locked: nothing may run from here.
  for (;;) hw::CpuPause();
}

}  // namespace imageauth
