/*
 * Registers for and raises firmware notifications through the boot services table of the caller's
 * context. One helper ties a callback event to a protocol GUID; the others set up a short-lived
 * interface or group event, raise the notification and remove it again.
 */
#include "common/event_services.h"

namespace common {

namespace {

void EFIAPI IgnoreSignal(EFI_EVENT, void *) {}

}  // namespace

EFI_STATUS NotifyOnProtocol(const SharedContext &Context, const EFI_GUID *Guid, EFI_EVENT_NOTIFY NotifyFunction,
                            EFI_EVENT *Event, void **Registration) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  if (bs == nullptr || Event == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyFunction, nullptr, Event);
  if (EFI_ERROR(status)) return status;
  status = bs->RegisterProtocolNotify(Guid, *Event, Registration);
  // Signals only after registration succeeded. The callback then runs even if no instance of Guid
  // exists yet, so it must cope with finding none.
  if (Context.NotifySignalsAtRegistration && !EFI_ERROR(status)) bs->SignalEvent(*Event);
  return status;
}

void SignalProtocolOnce(const SharedContext &Context, const EFI_GUID *Guid) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  if (bs == nullptr) return;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(bs->InstallProtocolInterface(&handle, Guid, EFI_NATIVE_INTERFACE, nullptr))) return;
  bs->UninstallProtocolInterface(handle, Guid, nullptr);
}

void SignalEventGroup(const SharedContext &Context, const EFI_GUID *GroupGuid) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  if (bs == nullptr) return;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr, GroupGuid, &event))) {
    return;
  }
  // Signalling one member signals its whole event group, so this event's own callback can do
  // nothing.
  bs->SignalEvent(event);
  bs->CloseEvent(event);
}

}  // namespace common
