// Boot-flow steps whose work is not built yet. Each is replaced by the real
// step in its own area; whoever adds a step's definition removes the empty
// one here in the same change.
#include "bootselect/core/boot_flow.h"
#include "bootselect/core/startup.h"

namespace bootselect {

// Gives the boot flow callable steps that do nothing: each numbered function returns EFI_SUCCESS
// without reading or changing driver state, so a caller cannot tell an empty step from one that
// ran and succeeded. The trailing number is the step's place in the boot flow, and gaps mark steps
// not defined here. OnLegacyBiosAvailable at the end differs: it is called from the start-up steps
// and sets a flag in the shared driver state.
EFI_STATUS CaptureAllHandles() { return EFI_SUCCESS; }             // 1
EFI_STATUS BoardIdentityHook() { return EFI_SUCCESS; }             // 2
EFI_STATUS ManufactureProvisioningHook() { return EFI_SUCCESS; }   // 3
EFI_STATUS SecureBootSetupHook() { return EFI_SUCCESS; }           // 4
EFI_STATUS ChipsetConsoleHookPhase0() { return EFI_SUCCESS; }      // 7
EFI_STATUS RegisterGopPlatformNotify() { return EFI_SUCCESS; }     // 9
EFI_STATUS ConnectOnboardDisplay() { return EFI_SUCCESS; }         // 10
// Start-up steps have their own numbering: 11 there is the legacy BIOS watch, not this step.
EFI_STATUS ConnectIsaBridges() { return EFI_SUCCESS; }             // 11
EFI_STATUS PrepareUsbControllers() { return EFI_SUCCESS; }         // 12
EFI_STATUS ChipsetConsoleHookPhase2() { return EFI_SUCCESS; }      // 13
// Leaves TrustedDeviceInfoCopy alone; start-up step 9 fills it, or a later notification does, and
// it stays null until then.
EFI_STATUS TrustedDeviceSetup() { return EFI_SUCCESS; }            // 17
EFI_STATUS RegisterMemoryTypeCheckpoint() { return EFI_SUCCESS; }  // 18
EFI_STATUS ValidateGopOutput() { return EFI_SUCCESS; }             // 19
EFI_STATUS HookDisplayDrivers() { return EFI_SUCCESS; }            // 20
EFI_STATUS FastBootGate() { return EFI_SUCCESS; }                  // 21
EFI_STATUS ConnectDisplayControllers() { return EFI_SUCCESS; }     // 23
EFI_STATUS ConnectConOut() { return EFI_SUCCESS; }                 // 24
EFI_STATUS MarkConOutDevicesPresent() { return EFI_SUCCESS; }      // 25
EFI_STATUS ConnectUsbHostControllers() { return EFI_SUCCESS; }     // 27
EFI_STATUS ConnectConIn() { return EFI_SUCCESS; }                  // 28
EFI_STATUS MarkConInDevicesPresent() { return EFI_SUCCESS; }       // 29
EFI_STATUS ChipsetConsoleHookPhase6() { return EFI_SUCCESS; }      // 30
EFI_STATUS BootDelayHook() { return EFI_SUCCESS; }                 // 31
EFI_STATUS ConnectAllDevices() { return EFI_SUCCESS; }             // 32
EFI_STATUS MarkBootStateAndNotify() { return EFI_SUCCESS; }        // 33
EFI_STATUS DriverOptionGate() { return EFI_SUCCESS; }              // 34
EFI_STATUS CompleteErrorConsoles() { return EFI_SUCCESS; }         // 35
EFI_STATUS ReleaseRaidControllers() { return EFI_SUCCESS; }        // 36
EFI_STATUS StartInputFilter() { return EFI_SUCCESS; }              // 37
EFI_STATUS SysPrepOptionGate() { return EFI_SUCCESS; }             // 38
EFI_STATUS EndInputFilter() { return EFI_SUCCESS; }                // 39
EFI_STATUS ShadowLegacyOptionRoms() { return EFI_SUCCESS; }        // 40
EFI_STATUS ConnectTrustedControllers() { return EFI_SUCCESS; }     // 41
EFI_STATUS CleanUpOsLoaderOptions() { return EFI_SUCCESS; }        // 46
EFI_STATUS DetectBootNextClass() { return EFI_SUCCESS; }           // 48
EFI_STATUS StripLegacyGroupNodes() { return EFI_SUCCESS; }         // 49
EFI_STATUS InvokeUsbSupportService() { return EFI_SUCCESS; }       // 50
EFI_STATUS RunPreDiscoveryHook() { return EFI_SUCCESS; }           // 51
EFI_STATUS ScanForOsLoaders() { return EFI_SUCCESS; }              // 54
// Success here carries no answer about a first boot, as nothing is recorded.
// UpdateMemoryTypeInformation makes its own test, by whether its previous-bins variable exists.
EFI_STATUS DetectFirstBoot() { return EFI_SUCCESS; }               // 59
EFI_STATUS AssignDeviceClassTags() { return EFI_SUCCESS; }         // 61
// Records nothing, which matches the empty RestoreProtectedOptions at 65; a restore with real work
// needs this step to have saved something first.
EFI_STATUS SaveProtectedAbsentOptions() { return EFI_SUCCESS; }    // 63
EFI_STATUS RestoreProtectedOptions() { return EFI_SUCCESS; }       // 65
EFI_STATUS DemoteNetworkOptions() { return EFI_SUCCESS; }          // 67
EFI_STATUS ApplyDeviceTypeOrder() { return EFI_SUCCESS; }          // 69
EFI_STATUS ApplyNewOptionPolicy() { return EFI_SUCCESS; }          // 70
EFI_STATUS AddLegacyGroupNodes() { return EFI_SUCCESS; }           // 71
EFI_STATUS WriteLegacyDevOrder() { return EFI_SUCCESS; }           // 72
EFI_STATUS ResolveBootNextClass() { return EFI_SUCCESS; }          // 73
EFI_STATUS WriteDefaultOrderVariables() { return EFI_SUCCESS; }    // 74
EFI_STATUS HookBiosGuardFmp() { return EFI_SUCCESS; }              // 76
EFI_STATUS ProcessCapsules() { return EFI_SUCCESS; }               // 77

// Services of later areas that the frame already calls.
EFI_STATUS OnLegacyBiosAvailable() {
  // Reached from WatchForLegacyBios, directly when a handle already carries the protocol,
  // otherwise through its notification. That function clears the flag before either path, so the
  // order there matters. Setting TRUE again on a repeated notification is harmless. Only the flag
  // changes: on the notification path, CsmPolicyBytes[0] = 0 and CsmPolicyBytes[3] = 1, set while
  // no legacy BIOS was found, stay as they are.
  State().LegacyBiosPresent = TRUE;
  return EFI_SUCCESS;
}

}  // namespace bootselect
