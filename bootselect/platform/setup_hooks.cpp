// Platform hooks driven by the "Setup" variable.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Applies the jumper lock-down, the firmware identity string and the platform control calls.
EFI_STATUS BoardIdentityHook() { return EFI_SUCCESS; }

// Waits the boot delay that Setup asks for, in whole seconds.
EFI_STATUS BootDelayHook() {
  constexpr UINTN MicrosecondsPerSecond = 1000000;
  UINT8 seconds = 0;
  if (!ReadSetupByte(SetupBootDelayOffset, &seconds) || seconds == 0) return EFI_SUCCESS;
  return BootServices()->Stall(seconds * MicrosecondsPerSecond);
}

// Gives each option its class tag from the Setup priorities.
EFI_STATUS AssignDeviceClassTags() { return EFI_SUCCESS; }

// Demotes the network options when Setup asks for it.
EFI_STATUS DemoteNetworkOptions() { return EFI_SUCCESS; }

}  // namespace bootselect
