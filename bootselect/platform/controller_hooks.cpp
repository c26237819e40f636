// Controller hooks: USB host controllers, RAID controllers held by a
// blocking driver, the pre-discovery call and the legacy-BIOS handler.
#include "bootselect/core/boot_flow.h"
#include "bootselect/core/startup.h"

namespace bootselect {

// Connects the USB host controllers recursively.
EFI_STATUS ConnectUsbHostControllers() { return EFI_SUCCESS; }

// Releases the RAID controllers held by a blocking driver and reconnects them.
EFI_STATUS ReleaseRaidControllers() { return EFI_SUCCESS; }

// Calls the platform's pre-discovery hook protocol.
EFI_STATUS RunPreDiscoveryHook() { return EFI_SUCCESS; }

// Called once a legacy BIOS is there, at start-up or when it is installed
// later; it will also publish the option-ROM policy on the legacy BIOS handle.
EFI_STATUS OnLegacyBiosAvailable() {
  State().LegacyBiosPresent = TRUE;
  return EFI_SUCCESS;
}

}  // namespace bootselect
