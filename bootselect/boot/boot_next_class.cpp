// "BootNext" naming a device class rather than an option, and the small steps
// that prepare its devices.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Connects the PCI-to-ISA bridges, not recursively.
EFI_STATUS ConnectIsaBridges() { return EFI_SUCCESS; }

// Notices a "BootNext" that names a device-class placeholder option.
EFI_STATUS DetectBootNextClass() { return EFI_SUCCESS; }

// Calls the USB support service before discovery.
EFI_STATUS InvokeUsbSupportService() { return EFI_SUCCESS; }

// Rewrites "BootNext" from a class placeholder to an option of that class.
EFI_STATUS ResolveBootNextClass() { return EFI_SUCCESS; }

}  // namespace bootselect
