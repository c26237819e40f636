// EFI_TCG_PROTOCOL (TCG EFI Protocol Specification). imageauth only asks
// whether it is present; its members are not used, so none are declared.
#pragma once

#include "uefi/guid.h"

inline constexpr EFI_GUID EFI_TCG_PROTOCOL_GUID = MakeGuid("F541796D-A62E-4954-A775-9584F61B9CDD");
