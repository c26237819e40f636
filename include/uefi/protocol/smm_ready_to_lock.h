// EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL (PI specification volume 4): installed
// once to tell every listener that SMM is about to be locked; it has no
// members.
#pragma once

#include "uefi/guid.h"

inline constexpr EFI_GUID EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID = MakeGuid("60FF8964-E906-41D0-AFED-F241E974E08E");
