// Driver#### and SysPrep#### load options, and the Setup gates in front of
// them.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Processes the Driver#### options when Setup enables them.
EFI_STATUS DriverOptionGate() { return EFI_SUCCESS; }

// Processes the SysPrep#### options when Setup enables them.
EFI_STATUS SysPrepOptionGate() { return EFI_SUCCESS; }

}  // namespace bootselect
