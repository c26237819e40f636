// Event and protocol signalling services, compiled into each driver inside
// its own namespace. The including namespace provides BootServices() and
// NotifySignalsAtRegistration, a constexpr bool: when true the new event is
// signalled once right after registration, so the notification also sees
// the instances installed before it.

namespace event_detail {
inline void EFIAPI IgnoreSignal(EFI_EVENT, void *) {}
}  // namespace event_detail

EFI_STATUS NotifyOnProtocol(const EFI_GUID *Guid, EFI_EVENT_NOTIFY NotifyFunction, EFI_EVENT *Event,
                            void **Registration) {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr || Event == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyFunction, nullptr, Event);
  if (EFI_ERROR(status)) return status;
  status = bs->RegisterProtocolNotify(Guid, *Event, Registration);
  if constexpr (NotifySignalsAtRegistration) {
    if (!EFI_ERROR(status)) bs->SignalEvent(*Event);
  }
  return status;
}

void SignalProtocolOnce(const EFI_GUID *Guid) {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr) return;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(bs->InstallProtocolInterface(&handle, Guid, EFI_NATIVE_INTERFACE, nullptr))) return;
  bs->UninstallProtocolInterface(handle, Guid, nullptr);
}

void SignalEventGroup(const EFI_GUID *GroupGuid) {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr) return;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(
          bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, event_detail::IgnoreSignal, nullptr, GroupGuid, &event))) {
    return;
  }
  bs->SignalEvent(event);
  bs->CloseEvent(event);
}
