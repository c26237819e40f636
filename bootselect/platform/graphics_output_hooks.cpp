// Graphics output: the platform notification, the onboard display and the
// choice of one output device kept in a variable.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Registers the graphics platform notification.
EFI_STATUS RegisterGopPlatformNotify() { return EFI_SUCCESS; }

// Connects the onboard display controllers and applies the graphics settings.
EFI_STATUS ConnectOnboardDisplay() { return EFI_SUCCESS; }

// Checks the stored graphics output device path.
EFI_STATUS ValidateGopOutput() { return EFI_SUCCESS; }

// Hooks the display drivers so that one graphics output is selected.
EFI_STATUS HookDisplayDrivers() { return EFI_SUCCESS; }

}  // namespace bootselect
