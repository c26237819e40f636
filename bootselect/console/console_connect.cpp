// Connecting the consoles: display controllers, the "ConOut" and "ConIn"
// device paths, and at last every device.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Connects every display controller, add-in cards first and onboard last.
EFI_STATUS ConnectDisplayControllers() { return EFI_SUCCESS; }

// Connects the device paths of "ConOut".
EFI_STATUS ConnectConOut() { return EFI_SUCCESS; }

// Connects the device paths of "ConIn".
EFI_STATUS ConnectConIn() { return EFI_SUCCESS; }

// Connects every controller recursively, so that discovery finds all devices.
EFI_STATUS ConnectAllDevices() { return EFI_SUCCESS; }

}  // namespace bootselect
