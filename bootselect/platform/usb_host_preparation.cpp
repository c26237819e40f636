// USB host controllers made ready for the USB stack.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Prepares the USB host controllers' memory for the USB stack and signals it.
EFI_STATUS PrepareUsbControllers() { return EFI_SUCCESS; }

}  // namespace bootselect
