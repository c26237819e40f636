// The platform control protocol of the board's chipset driver. The boot
// driver calls only its fourteenth member, with three UINTN arguments and no
// interface pointer; what the member does lies with the chipset driver.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID PlatformControlProtocolGuid = MakeGuid("8E008510-9BB1-457D-9F70-897ABA865DB9");

inline constexpr UINTN PlatformControlMemberIndex = 13;

struct PlatformControlProtocol {
  void *Members[PlatformControlMemberIndex];
  EFI_STATUS(EFIAPI *Control)(UINTN Argument1, UINTN Argument2, UINTN Argument3);
};
static_assert(offsetof(PlatformControlProtocol, Control) == 8 * PlatformControlMemberIndex);
