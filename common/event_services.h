// Event and protocol signalling services.
#pragma once

#include "common/shared_context.h"

namespace common {

// A TPL_CALLBACK event running NotifyFunction whenever Guid is installed;
// signalled once at once when Context.NotifySignalsAtRegistration is set.
EFI_STATUS NotifyOnProtocol(const SharedContext &Context, const EFI_GUID *Guid, EFI_EVENT_NOTIFY NotifyFunction,
                            EFI_EVENT *Event, void **Registration);
// Installs and at once removes a NULL interface for Guid on a new handle,
// waking every notification registered for it.
void SignalProtocolOnce(const SharedContext &Context, const EFI_GUID *Guid);
void SignalEventGroup(const SharedContext &Context, const EFI_GUID *GroupGuid);

}  // namespace common
