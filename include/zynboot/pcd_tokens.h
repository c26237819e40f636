// Token numbers of the platform's PCD database that the drivers read; the
// platform's PCD driver holds their values.
#pragma once

#include "uefi/base.h"

// Boolean: measure the partition table of the disk an image comes from.
inline constexpr UINTN MeasureGptPcdToken = 505;
// Boolean: step 2 handles the jumper lock-down (and the flash-update boot).
inline constexpr UINTN JumperLockDownPcdToken = 394;
// Boolean: TRUE keeps the platform from fast booting.
inline constexpr UINTN FastBootPlatformBlockPcdToken = 400;

// Boolean: the chipset console hook leaves the console phase 2 call out.
inline constexpr UINTN ConsolePhase2SkipPcdToken = 403;
// Boolean: trusted devices are supported; set by the console hook itself.
inline constexpr UINTN TrustedDevicesSupportedPcdToken = 590;
// Boolean: reset at once when the first boot with an empty variable store
// changed a runtime-relevant memory bin.
inline constexpr UINTN ResetOnMemoryTypeChangePcdToken = 583;
