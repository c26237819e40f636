// CapsuleHookProtocol: another firmware component's chance to process the
// update capsules before bootselect publishes their tables. Only the first
// member is called, with the interface itself and 0; its answer is not used.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID CapsuleHookProtocolGuid = MakeGuid("EFE61723-F2EE-4B99-8EE7-572E34A3E429");

struct CapsuleHookProtocol {
  EFI_STATUS(EFIAPI *ProcessCapsules)(CapsuleHookProtocol *This, UINTN Phase);
};
