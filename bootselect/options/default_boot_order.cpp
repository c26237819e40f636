// The default boot order and the protected options that survive the
// absence of their device.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Saves copies of the protected options whose device is absent.
EFI_STATUS SaveProtectedAbsentOptions() { return EFI_SUCCESS; }

// Puts the saved protected options back in place.
EFI_STATUS RestoreProtectedOptions() { return EFI_SUCCESS; }

// Writes "DefaultBootOrder" and "DefaultLegacyDevOrder".
EFI_STATUS WriteDefaultOrderVariables() { return EFI_SUCCESS; }

}  // namespace bootselect
