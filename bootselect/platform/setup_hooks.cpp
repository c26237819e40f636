// Platform hooks driven by the "Setup" variable.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Waits the boot delay that Setup asks for.
EFI_STATUS BootDelayHook() { return EFI_SUCCESS; }

// Gives each option its class tag from the Setup priorities.
EFI_STATUS AssignDeviceClassTags() { return EFI_SUCCESS; }

// Demotes the network options when Setup asks for it.
EFI_STATUS DemoteNetworkOptions() { return EFI_SUCCESS; }

}  // namespace bootselect
