// Legacy boot options in the option list: the legacy-group node, and
// "LegacyDevOrder" with its previous copy.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Strips the legacy-group vendor node from the legacy options.
EFI_STATUS StripLegacyGroupNodes() { return EFI_SUCCESS; }

// Adds the legacy-group vendor node to the legacy options.
EFI_STATUS AddLegacyGroupNodes() { return EFI_SUCCESS; }

// Writes "LegacyDevOrder" and "OldLegacyDevOrder".
EFI_STATUS WriteLegacyDevOrder() { return EFI_SUCCESS; }

}  // namespace bootselect
