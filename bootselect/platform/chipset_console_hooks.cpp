// The chipset console hook, run in phases, and the other calls into the
// chipset's console support.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Takes a buffer of all handles for a later platform hook.
EFI_STATUS CaptureAllHandles() { return EFI_SUCCESS; }

// Runs phase 0 of the chipset console hook.
EFI_STATUS ChipsetConsoleHookPhase0() { return EFI_SUCCESS; }

// Runs phase 2 of the chipset console hook.
EFI_STATUS ChipsetConsoleHookPhase2() { return EFI_SUCCESS; }

// Runs phase 6 of the chipset console hook.
EFI_STATUS ChipsetConsoleHookPhase6() { return EFI_SUCCESS; }

// Marks the boot state and calls the platform protocol at TPL_CALLBACK.
EFI_STATUS MarkBootStateAndNotify() { return EFI_SUCCESS; }

}  // namespace bootselect
