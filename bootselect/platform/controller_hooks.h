// The controller hooks' pieces that other parts of the driver call: the
// boot-mode device filter of discovery and the option ROM policy that the
// legacy BIOS side reaches through the policy protocols.
#pragma once

#include "bootselect/options/boot_option_list.h"
#include "zynboot/legacy_boot.h"

namespace bootselect {

// TRUE removes the device: with a legacy BIOS, "Setup" may keep only legacy
// or only UEFI boot devices.
BOOLEAN BootModeDeviceFilter(const BootDevice *Device);

// EFI_SUCCESS when a ROM of this kind may run for a function of BaseClass,
// EFI_UNSUPPORTED when "Setup" refuses it.
EFI_STATUS CheckRomLaunchPolicy(UINT8 BaseClass, BOOLEAN IsUefiRom);

// Member 1 of both policy protocols: decides Context->Launch for a legacy
// ROM; a NULL context hands the display back after the shadowing.
void EFIAPI ProcessLegacyRom(LegacyRomContext *Context);

}  // namespace bootselect
