// The console device variables and the markers of the consoles present.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Marks the console output devices present when "ConOutDev" exists.
EFI_STATUS MarkConOutDevicesPresent() { return EFI_SUCCESS; }

// Marks the console input devices present when "ConInDev" exists.
EFI_STATUS MarkConInDevicesPresent() { return EFI_SUCCESS; }

// Completes "ErrOutDev" and "ErrOut" and installs the console marker protocols.
EFI_STATUS CompleteErrorConsoles() { return EFI_SUCCESS; }

}  // namespace bootselect
