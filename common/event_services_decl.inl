// Declarations of the event and protocol signalling services; included
// inside a driver's namespace (see event_services.inl).

// A TPL_CALLBACK event running NotifyFunction whenever Guid is installed.
EFI_STATUS NotifyOnProtocol(const EFI_GUID *Guid, EFI_EVENT_NOTIFY NotifyFunction, EFI_EVENT *Event,
                            void **Registration);
// Installs and at once removes a NULL interface for Guid on a new handle,
// waking every notification registered for it.
void SignalProtocolOnce(const EFI_GUID *Guid);
void SignalEventGroup(const EFI_GUID *GroupGuid);
