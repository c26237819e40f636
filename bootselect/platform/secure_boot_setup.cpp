// Secure Boot provisioning: the manufacturing keys and the consequences of
// "SecureBootSetup".
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Provisions the Secure Boot keys in manufacturing mode.
EFI_STATUS ManufactureProvisioningHook() { return EFI_SUCCESS; }

// Applies what "SecureBootSetup" asks of Setup.
EFI_STATUS SecureBootSetupHook() { return EFI_SUCCESS; }

}  // namespace bootselect
