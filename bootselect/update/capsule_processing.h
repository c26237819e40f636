// Capsule update processing (boot-flow step 77): the capsule handover
// variables go, a platform component may process the capsules, and every
// capsule that asks to be put into the system table gets its table.
#pragma once

#include "bootselect/core/boot_flow.h"

namespace bootselect {

// One EFI_CAPSULE_TABLE per capsule GUID not yet in the configuration table,
// holding every capsule HOB of that GUID with the populate flag, in HOB
// order. EFI_SUCCESS, the last InstallConfigurationTable error, or
// EFI_OUT_OF_RESOURCES (the tables made so far stay).
EFI_STATUS PublishCapsuleTables();

}  // namespace bootselect
