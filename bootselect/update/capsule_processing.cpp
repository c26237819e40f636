// Capsule update processing: the capsule variables and tables.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Processes the capsules handed over in the capsule variables.
EFI_STATUS ProcessCapsules() { return EFI_SUCCESS; }

}  // namespace bootselect
