// The factory Secure Boot provisioning cycle (boot-flow step 3) and the
// consequences of "SecureBootSetup" on Setup (step 4). The cycle spans
// resets: a request costs one cold reset outside manufacturing mode and two
// in it, and always ends with the status closed.
#pragma once

#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Writes "OemSecurebootStatus" = Value, then "SystemAccess" = 0; returns the
// status of the first write.
EFI_STATUS SetOemSecureBootStatus(UINT8 Value);
// Sets "SecureBootSetup" bytes 0..2 to (Flag, 0, Flag), keeping the rest and
// the record's attributes and size; nothing when it cannot be read.
void SetSecureBootSetupFlags(BOOLEAN Flag);
// Clears the one-shot provisioning request of a record that reads (1, 0, 1)
// and resets; never returns then. Otherwise returns the read's status.
EFI_STATUS CompleteManufactureProvisioning();
// "OemManufactureMode" reads as the single byte 1.
BOOLEAN IsOemManufactureMode();

}  // namespace bootselect
