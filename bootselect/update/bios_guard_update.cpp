// The BIOS Guard update behind the BIOS image's firmware management
// protocol.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Replaces the image-update member of the BIOS firmware management protocol.
EFI_STATUS HookBiosGuardFmp() { return EFI_SUCCESS; }

}  // namespace bootselect
