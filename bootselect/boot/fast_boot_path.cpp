// The fast-boot sequence and its clean-up list.
#include "bootselect/boot/fast_boot.h"

namespace bootselect {

void FastBootPath() {}
void RunFastBootCleanUp() {}
EFI_STATUS RestoreUsbState() { return EFI_SUCCESS; }
EFI_STATUS RemoveFastBootHiiPackages() { return EFI_SUCCESS; }

}  // namespace bootselect
