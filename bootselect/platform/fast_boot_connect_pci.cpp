// The platform's PCI connection for a fast boot.
#include "bootselect/boot/fast_boot.h"

namespace bootselect {

EFI_STATUS FastBootConnectPci() { return EFI_SUCCESS; }

}  // namespace bootselect
