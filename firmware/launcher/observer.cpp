/*
 * Logs what the boot flow does by hooking into three places: a step hook protocol, imageauth's
 * GetImageInfo and the LoadImage entry of the boot services table. They share gLauncher: the hook
 * advances NextStep, and the two wrappers use it to tell which step a call belongs to, then pass
 * on the real call's status unchanged. NoteFirmwareDeferredImageInterfaces must run before
 * imageauth starts and WatchDeferredImages after it, because imageauth's interface is recognised
 * by not being among the handles noted earlier.
 */
#include "firmware/launcher/observer.h"

#include "firmware/support/boot_variables.h"
#include "firmware/support/debug_console.h"
#include "zynboot/boot_flow_steps.h"
#include "zynboot/bootselect_protocols.h"

namespace firmware::launcher {
namespace {

void PutStatus(EFI_STATUS status) {
  Put("0x");
  PutHex(status);
}

// Steps around which the log records extra state: the reload of the deferred
// images, and the boot options once they are written.
void BeforeStep(BdsStepHookProtocol *) {
  constexpr UINTN reload = BootFlowStepNumber::LoadDeferredImages;
  // Steps are numbered by counting hook calls from 0, so one missed or extra call would shift
  // every later number.
  UINTN step = gLauncher.NextStep++;
  if (step == reload) PrintDeferredImages("before step 15");
  // The hook runs before a step, so the state a step leaves behind is first seen at the call for
  // the next one.
  if (step == reload + 1) {
    PrintDeferredImages("after step 15");
    PrintExecutionRecords("after step 15");
  }
  if (step == BootFlowStepNumber::WriteBootOptions + 1)
    PrintBootVariables(gLauncher.RuntimeServices, "ZYN-WRITTEN-VARS");
  Put("ZYN-STEP ");
  PutDecimal(step);
  Put("\n");
}

void EFIAPI StepHookEntry(BdsStepHookProtocol *This) { BeforeStep(This); }

// Static because the protocol database keeps a pointer to it after InstallStepHook returns.
BdsStepHookProtocol gStepHook = {StepHookEntry};

EFI_STATUS EFIAPI LoggedGetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex,
                                     EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, void **Image, UINTN *ImageSize,
                                     BOOLEAN *BootOption) {
  EFI_STATUS status = gLauncher.RealGetImageInfo(This, ImageIndex, ImageDevicePath, Image, ImageSize, BootOption);
  Put("ZYN-DEFERRED GetImageInfo index=");
  PutDecimal(ImageIndex);
  Put(" during step ");
  // NextStep was already advanced when the current step began: during step 3 it is 4, and 3 is
  // printed. A 0 can also mean that no step has begun yet.
  PutDecimal(gLauncher.NextStep == 0 ? 0 : gLauncher.NextStep - 1);
  Put(" status=");
  PutStatus(status);
  if (!EFI_ERROR(status) && ImageDevicePath != nullptr) {
    Put(" path=");
    PutDevicePath(*ImageDevicePath);
  }
  Put("\n");
  return status;
}

EFI_STATUS EFIAPI LoggedLoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                  EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *SourceBuffer, UINTN SourceSize,
                                  EFI_HANDLE *ImageHandle) {
  // The real call comes first, so anything logged by nested activity appears before this call's
  // own line.
  EFI_STATUS status =
      gLauncher.RealLoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
  Put("ZYN-LOADIMAGE");
  // Loads made before the first hook call, such as the launcher's own early one, are logged
  // without a step.
  if (gLauncher.NextStep != 0) {
    Put(" during step ");
    PutDecimal(gLauncher.NextStep - 1);
  }
  Put(" path=");
  PutDevicePath(DevicePath);
  Put(" status=");
  PutStatus(status);
  Put("\n");
  return status;
}

}  // namespace

void WatchLoadImage() {
  EFI_BOOT_SERVICES *bs = gLauncher.BootServices;
  // A second pass would save the wrapper as the real function, and LoggedLoadImage would then call
  // itself without end.
  if (gLauncher.RealLoadImage != nullptr) return;
  gLauncher.RealLoadImage = bs->LoadImage;
  bs->LoadImage = LoggedLoadImage;
  // The table's checksum covers its members; keep it valid after the change.
  bs->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  // The checksum is computed with its own field at zero, hence the clearing above and the separate
  // result variable.
  bs->CalculateCrc32(bs, bs->Hdr.HeaderSize, &crc);
  bs->Hdr.CRC32 = crc;
}

EFI_STATUS InstallStepHook() {
  // A null handle makes the firmware create a new one for the protocol.
  EFI_HANDLE handle = nullptr;
  return gLauncher.BootServices->InstallProtocolInterface(&handle, &BdsStepHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                                          &gStepHook);
}

void NoteFirmwareDeferredImageInterfaces() {
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(gLauncher.BootServices->LocateHandleBuffer(ByProtocol, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, nullptr,
                                                           &count, &handles)))
    return;
  // Handles beyond kMaxFirmwareDeferred are not recorded.
  for (UINTN i = 0; i < count && gLauncher.FirmwareDeferredCount < kMaxFirmwareDeferred; ++i)
    gLauncher.FirmwareDeferred[gLauncher.FirmwareDeferredCount++] = handles[i];
  gLauncher.BootServices->FreePool(handles);
}

void WatchDeferredImages() {
  EFI_BOOT_SERVICES *bs = gLauncher.BootServices;
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, nullptr, &count, &handles)))
    count = 0;
  for (UINTN i = 0; i < count && gLauncher.Deferred == nullptr; ++i) {
    bool firmwares = false;
    // Handles noted before imageauth started belong to the firmware and are passed over; the first
    // other one with a usable GetImageInfo is taken, and setting Deferred ends the loop.
    for (UINTN j = 0; j < gLauncher.FirmwareDeferredCount; ++j)
      firmwares |= handles[i] == gLauncher.FirmwareDeferred[j];
    void *interface = nullptr;
    if (firmwares || EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, &interface)) ||
        interface == nullptr)
      continue;
    auto *deferred = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *>(interface);
    if (deferred->GetImageInfo == nullptr) continue;
    gLauncher.Deferred = deferred;
    // The original has to be saved before the member is replaced, since the wrapper forwards to
    // it.
    gLauncher.RealGetImageInfo = deferred->GetImageInfo;
    deferred->GetImageInfo = LoggedGetImageInfo;
  }
  if (handles != nullptr) bs->FreePool(handles);
  Put("ZYN-LAUNCHER deferred image interfaces: firmware=");
  PutDecimal(gLauncher.FirmwareDeferredCount);
  Put(gLauncher.Deferred != nullptr ? " imageauth=found\n" : " imageauth=missing\n");
}

void PrintDeferredImages(const char *when) {
  Put("ZYN-OBSERVE deferred images ");
  Put(when);
  Put(":");
  if (gLauncher.RealGetImageInfo == nullptr) {
    Put(" no protocol\n");
    return;
  }
  UINTN count = 0;
  // Indexes are tried from 0 until the first error, which marks the end of the list; the limit of
  // 32 stops an interface that never reports one.
  for (UINTN index = 0; index < 32; ++index) {
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    void *image = nullptr;
    UINTN size = 0;
    BOOLEAN bootOption = FALSE;
    // Calls the saved original, not the wrapper, so that this listing adds no GetImageInfo lines
    // to the log.
    if (EFI_ERROR(gLauncher.RealGetImageInfo(gLauncher.Deferred, index, &path, &image, &size, &bootOption))) break;
    Put(" ");
    PutDevicePath(path);
    ++count;
  }
  if (count == 0) Put(" none");
  Put("\n");
}

void PrintExecutionRecords(const char *when) {
  EFI_SYSTEM_TABLE *st = gLauncher.SystemTable;
  const UINT8 *table = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    // Looked up afresh on each call, as the table may have been installed or replaced since the
    // last one. If several entries match, the last is used.
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, EFI_IMAGE_SECURITY_DATABASE_GUID))
      table = static_cast<const UINT8 *>(st->ConfigurationTable[i].VendorTable);
  }
  Put("ZYN-OBSERVE execution records ");
  Put(when);
  if (table == nullptr) {
    Put(": no table\n");
    return;
  }
  UINTN count = *reinterpret_cast<const UINTN *>(table);
  Put(": ");
  PutDecimal(count);
  Put("\n");
  // The table is another driver's memory; walk it defensively.
  const UINT8 *entry = table + sizeof(UINTN);
  for (UINTN i = 0; i < count && i < 64; ++i) {
    UINT32 action = *reinterpret_cast<const UINT32 *>(entry);
    UINT32 infoSize = *reinterpret_cast<const UINT32 *>(entry + 4);
    // The smallest entry accepted is 10 bytes: action (4), size (4) and one CHAR16 of name. The
    // size is also the step to the next entry, so a bad one ends the walk.
    if (infoSize < 10 || infoSize > 0x100000) {
      Put("ZYN-EXECINFO malformed entry\n");
      return;
    }
    Put("ZYN-EXECINFO action=");
    PutDecimal(action);
    Put(" name=");
    // The limit is the number of CHAR16 units left in the entry: 40 bytes leave (40 - 8) / 2 = 16.
    PutWide(reinterpret_cast<const CHAR16 *>(entry + 8), (infoSize - 8) / 2);
    Put("\n");
    entry += infoSize;
  }
}

}  // namespace firmware::launcher
