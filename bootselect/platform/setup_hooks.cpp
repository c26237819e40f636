// Platform hooks driven by the "Setup" variable.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Waits the boot delay that Setup asks for, in whole seconds.
EFI_STATUS BootDelayHook() {
  constexpr UINTN MicrosecondsPerSecond = 1000000;
  UINT8 seconds = 0;
  if (!ReadSetupByte(SetupBootDelayOffset, &seconds) || seconds == 0) return EFI_SUCCESS;
  return BootServices()->Stall(seconds * MicrosecondsPerSecond);
}

}  // namespace bootselect
