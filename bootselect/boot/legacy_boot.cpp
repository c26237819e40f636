// Booting BBS options. Without a legacy BIOS there is nothing that could
// start them.
#include "bootselect/boot/boot_loop.h"

namespace bootselect {

EFI_STATUS BootLegacyOption(const EFI_DEVICE_PATH_PROTOCOL *FilePath, UINT16 BootOptionNumber) {
  (void)FilePath;
  (void)BootOptionNumber;
  return EFI_NOT_FOUND;
}

}  // namespace bootselect
