// Booting BBS options, and the legacy option ROMs they need. Without a
// legacy BIOS there is nothing that could start them.
#include "bootselect/boot/boot_loop.h"
#include "bootselect/core/boot_flow.h"

namespace bootselect {

EFI_STATUS BootLegacyOption(const EFI_DEVICE_PATH_PROTOCOL *FilePath, UINT16 BootOptionNumber) {
  (void)FilePath;
  (void)BootOptionNumber;
  return EFI_NOT_FOUND;
}

// Shadows every legacy option ROM through the legacy BIOS.
EFI_STATUS ShadowLegacyOptionRoms() { return EFI_SUCCESS; }

}  // namespace bootselect
