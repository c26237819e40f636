// The chipset console hook, run in phases, and the other calls into the
// chipset's console support.
#include "bootselect/platform/chipset_console_hooks.h"

#include "bootselect/core/boot_flow.h"
#include "zynboot/chipset_console.h"
#include "zynboot/pcd_tokens.h"

namespace bootselect {

namespace {

// A HOB byte at Offset from the HOB's start; 0 when the HOB is absent or too
// short to hold it.
UINT8 HobByte(const EFI_GUID &Guid, UINTN Offset) {
  EFI_HOB_GUID_TYPE *hob = FindGuidHob(&Guid);
  if (hob == nullptr || Offset >= hob->Header.HobLength) return 0;
  return reinterpret_cast<const UINT8 *>(hob)[Offset];
}

BOOLEAN Phase2EnableBit() {
  EFI_HOB_GUID_TYPE *hob = FindGuidHob(&ConsolePhase2EnableHobGuid);
  if (hob == nullptr || hob->Header.HobLength < ConsolePhase2EnableHobOffset + sizeof(UINT32)) return FALSE;
  UINT32 flags = 0;
  common::CopyBytes(&flags, reinterpret_cast<const UINT8 *>(hob) + ConsolePhase2EnableHobOffset, sizeof flags);
  return (flags & 1) != 0 ? TRUE : FALSE;
}

void EFIAPI IgnoreSignal(EFI_EVENT, void *) {}

void Phase0() {
  // The chipset settings are read here and nothing follows from them yet.
  auto buffer = PoolOwner(static_cast<UINT8 *>(PoolAllocZeroed(PchSetupVariableSize)));
  if (buffer.Get() == nullptr) return;
  UINTN size = PchSetupVariableSize;
  (void)RuntimeServices()->GetVariable(u"PchSetup", &PchSetupVariableGuid, nullptr, &size, buffer.Get());
}

void Phase2() {
  // The PCD goes last so a board without the HOBs never asks for it.
  if (HobByte(ConsolePhase2WidthHobGuid, ConsolePhase2WidthHobOffset) != 0 && Phase2EnableBit() &&
      !PcdGetBool(ConsolePhase2SkipPcdToken)) {
    if (auto *phase2 = LocatedProtocol<ConsolePhase2Protocol>(ConsolePhase2ProtocolGuid)) phase2->Phase2(phase2);
  }
  EFI_BOOT_SERVICES *bs = BootServices();
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr, &ConsolePhase2EventGroupGuid,
                                  &event))) {
    return;
  }
  bs->SignalEvent(event);
  bs->CloseEvent(event);
}

void Phase4() {
  auto *service = LocatedProtocol<TrustedDeviceServiceProtocol>(TrustedDeviceServiceProtocolGuid);
  if (service == nullptr) return;
  const UINT8 *info = State().TrustedDeviceInfoCopy;
  const UINT8 mode = info != nullptr ? info[TrustedDeviceModeOffset] : 0;
  if (service->ConsoleConnectWanted(mode)) (void)TrustedConsoleConnect();
  EFI_STATUS status = service->Configure(TrustedDeviceConfigureBase, TrustedDeviceConfigureLength, mode, 0);
  // Already configured by an earlier caller still means supported.
  if (status == EFI_SUCCESS || status == EFI_ALREADY_STARTED) (void)PcdSetBool(TrustedDevicesSupportedPcdToken, TRUE);
}

void Phase6() {
  EFI_HANDLE handle = nullptr;
  (void)BootServices()->InstallProtocolInterface(&handle, &ConsolePhase6ProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
}

}  // namespace

EFI_STATUS ChipsetConsoleHook(UINTN Phase) {
  switch (Phase) {
    case 0:
      Phase0();
      break;
    case 2:
      Phase2();
      break;
    case 4:
      Phase4();
      break;
    case 6:
      Phase6();
      break;
    default:
      break;
  }
  return EFI_SUCCESS;
}

// Takes a buffer of all handles for a later platform hook.
EFI_STATUS CaptureAllHandles() {
  DriverState &state = State();
  PoolRelease(state.StepOneHandles);
  state.StepOneHandles = nullptr;
  state.StepOneHandleCount = 0;
  EFI_STATUS status = BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &state.StepOneHandleCount,
                                                         &state.StepOneHandles);
  if (EFI_ERROR(status)) {
    state.StepOneHandles = nullptr;
    state.StepOneHandleCount = 0;
  }
  return status;
}

// Runs phase 0 of the chipset console hook.
EFI_STATUS ChipsetConsoleHookPhase0() { return ChipsetConsoleHook(0); }

// Runs phase 2 of the chipset console hook.
EFI_STATUS ChipsetConsoleHookPhase2() { return ChipsetConsoleHook(2); }

// Runs phase 6 of the chipset console hook.
EFI_STATUS ChipsetConsoleHookPhase6() { return ChipsetConsoleHook(6); }

// Marks the boot state and calls the platform protocol at TPL_CALLBACK.
EFI_STATUS MarkBootStateAndNotify() {
  // Only a marker that is really absent is made: a larger or unreadable one
  // is still the platform's and stays as it is.
  UINTN size = 0;
  EFI_STATUS status = RuntimeServices()->GetVariable(u"BootState", &BootStateVariableGuid, nullptr, &size, nullptr);
  if (status == EFI_NOT_FOUND) {
    const UINT8 marker = 0;
    (void)RuntimeServices()->SetVariable(u"BootState", &BootStateVariableGuid,
                                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof marker,
                                         &marker);
  }
  auto *callback = LocatedProtocol<PlatformTplCallbackProtocol>(PlatformTplCallbackProtocolGuid);
  if (callback == nullptr) return EFI_SUCCESS;
  EFI_BOOT_SERVICES *bs = BootServices();
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  callback->Callback(callback);
  bs->RestoreTPL(old);
  return EFI_SUCCESS;
}

}  // namespace bootselect
