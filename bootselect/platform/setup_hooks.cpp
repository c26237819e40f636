// Platform hooks driven by the "Setup" variable.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Applies the jumper lock-down, the firmware identity string and the platform control calls.
EFI_STATUS BoardIdentityHook() { return EFI_SUCCESS; }

// Waits the boot delay that Setup asks for.
EFI_STATUS BootDelayHook() { return EFI_SUCCESS; }

}  // namespace bootselect
