// The start-up steps the entry point runs before the driver entry, and the
// start-up work that belongs to other areas (flash access, flash-part
// identification, the legacy-BIOS handler), called here in its place.
#pragma once

#include "bootselect/core/shared_services.h"

namespace bootselect {

// "Setup" defaults of the CSM policy bytes, used when it cannot be read.
inline constexpr UINT8 CsmPolicyDefaults[CsmPolicyByteCount] = {2, 0, 1, 1, 1};
inline constexpr UINTN CsmPolicySetupOffset = 0xD84;
inline constexpr UINTN BiosGuardUpdateBufferSize = 0x10048;

// ACPI power-management timer: 24-bit counter at 3.579545 MHz.
inline constexpr UINT16 PmTimerPort = 0x1808;
inline constexpr UINT32 PmTimerFrequency = 3579545;
inline constexpr UINT32 TimerCalibrationTicks = 363;

// Runs start-up steps 1 to 12 in order; none fails the load.
void RunStartupSteps(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Step 3: time-stamp counter ticks per second measured against the PM
// timer; 0 when not measured.
UINT64 CalibrateTimeStampCounter();

// Driver entry steps 1 to 6; returns the protocol installation status.
EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Entry step 5: EfiBootServicesData pages in the memory map, 0 when the map
// cannot be read or the sum does not fit 32 bits.
UINT32 CountBootServicesDataPages();

// Closes the notification events the start-up steps created.
void CloseStartupEvents();

// Work of later areas, kept in its place in the start-up order.
void SpiFlashAccessStartup();        // step 4, update/flash_startup.cpp
void IdentifyFlashPart();            // step 5, update/flash_startup.cpp
EFI_STATUS OnLegacyBiosAvailable();  // step 11, platform/controller_hooks.cpp

}  // namespace bootselect
