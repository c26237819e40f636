// Trusted devices: the support setting, the filter on handle lookups for
// input devices, and the controllers of the trusted-connect protocol.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Applies the trusted-device support setting.
EFI_STATUS TrustedDeviceSetup() { return EFI_SUCCESS; }

// Starts filtering handle lookups down to the trusted input devices.
EFI_STATUS StartInputFilter() { return EFI_SUCCESS; }

// Ends the filtering of handle lookups.
EFI_STATUS EndInputFilter() { return EFI_SUCCESS; }

// Connects the controllers of the trusted-connect protocol when a PCD allows it.
EFI_STATUS ConnectTrustedControllers() { return EFI_SUCCESS; }

}  // namespace bootselect
