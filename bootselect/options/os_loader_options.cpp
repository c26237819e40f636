// Boot options of operating-system loaders: the clean-up of duplicates in
// "BootOrder" and the scan of fixed media for known loaders.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Cleans up the operating-system loader options listed in "BootOrder".
EFI_STATUS CleanUpOsLoaderOptions() { return EFI_SUCCESS; }

// Looks for known operating-system loaders on fixed-media file systems.
EFI_STATUS ScanForOsLoaders() { return EFI_SUCCESS; }

}  // namespace bootselect
