// Driver entry of imageauth: publishes the security protocols and registers
// for the boot-flow signals that change how images are authorized.
#include "imageauth/image_policy.h"
#include "uefi/protocol/smm_ready_to_lock.h"

namespace imageauth {
namespace {

// Static protocol instances: they live until the operating system takes over.
EFI_SECURITY_ARCH_PROTOCOL SecurityProtocol = {FileAuthenticationState};
EFI_SECURITY2_ARCH_PROTOCOL Security2Protocol = {FileAuthentication};
EFI_DEFERRED_IMAGE_LOAD_PROTOCOL DeferredImageLoadProtocol = {GetImageInfo};

}  // namespace

EFI_STATUS Start(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  ResetDriverState();
  ResetDecisionState();
  DriverState &state = gDriverState;
  if (Table == nullptr || Table->BootServices == nullptr) return EFI_SUCCESS;
  state.ImageHandle = ImageHandle;
  state.Services.SystemTable = Table;
  state.Services.BootServices = Table->BootServices;
  state.Services.RuntimeServices = Table->RuntimeServices;
  EFI_BOOT_SERVICES *bs = state.Services.BootServices;

  LoadFirmwareAreaTable();
  StartFirmwareVolumeTracking();

  AddAuthHandler(DeviceLoadPolicyHandler, AUTH_VERIFY | AUTH_CONNECT_POLICY);

  // Armed only by an installation after this point: no signal at registration.
  if (!EFI_ERROR(
          bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArmImageVerification, nullptr, &state.EarlyBdsEvent))) {
    bs->RegisterProtocolNotify(&EarlyBdsSignalGuid, state.EarlyBdsEvent, &state.EarlyBdsRegistration);
  }

  AddAuthHandler(ImageMeasurementHandler, AUTH_MEASURE | AUTH_NEEDS_IMAGE);

  bs->InstallMultipleProtocolInterfaces(&state.SecurityHandle, &EFI_SECURITY2_ARCH_PROTOCOL_GUID, &Security2Protocol,
                                        &EFI_SECURITY_ARCH_PROTOCOL_GUID, &SecurityProtocol, nullptr);
  bs->InstallMultipleProtocolInterfaces(&state.DeferredImageHandle, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID,
                                        &DeferredImageLoadProtocol, nullptr);

  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr, &EFI_END_OF_DXE_EVENT_GROUP_GUID,
                    &state.EndOfDxeEvent);
  NotifyOnProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, ReadyToLockCheck, &state.ReadyToLockEvent,
                   &state.ReadyToLockRegistration);
  return EFI_SUCCESS;
}

}  // namespace imageauth

extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return imageauth::Start(ImageHandle, SystemTable);
}
