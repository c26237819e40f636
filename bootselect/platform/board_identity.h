// The board's identity at boot-flow step 2 (jumper lock-down, the flash
// update boot, the firmware version in SMBIOS, the platform control calls)
// and the platform's say on fast boot.
#pragma once

#include "bootselect/core/boot_flow.h"

namespace bootselect {

// "Setup" bytes step 2 reads: each nonzero one asks for a platform control
// call.
inline constexpr UINTN SetupPlatformControlFirstOffset = 0xEE8;   // (1, 1, 0)
inline constexpr UINTN SetupPlatformControlSecondOffset = 0xF3D;  // (1, 0, 0)

inline constexpr const CHAR16 *JumperLockDownVariableName = u"JumperLockDown";
inline constexpr UINT32 JumperLockDownAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The BIOS version string of the SMBIOS BIOS information record.
inline constexpr UINTN FirmwareIdentitySize = 100;
inline constexpr UINTN BiosVersionStringNumber = 2;

// Third pre-check of fast boot: TRUE (allowed) unless the platform's PCD
// says otherwise.
BOOLEAN FastBootPlatformCheck();

}  // namespace bootselect
