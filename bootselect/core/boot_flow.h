// The boot flow engine: BdsEntry and the ControlFlowTable of 82 steps, run
// strictly in table order. A step takes no arguments and its status is
// ignored, so every step handles its own failures.
#pragma once

#include "bootselect/core/shared_services.h"
#include "uefi/protocol/bds_arch.h"

namespace bootselect {

using BootFlowStep = EFI_STATUS (*)();

inline constexpr UINTN BootFlowStepCount = 82;

// Step functions, in table order (comment: step number).
EFI_STATUS EmptyFirstStep();                    // 0
EFI_STATUS CaptureAllHandles();                 // 1
EFI_STATUS BoardIdentityHook();                 // 2
EFI_STATUS ManufactureProvisioningHook();       // 3
EFI_STATUS SecureBootSetupHook();               // 4
EFI_STATUS SignalEarlyBds();                    // 5
EFI_STATUS EmptyStepAfterEarlyBds();            // 6
EFI_STATUS ChipsetConsoleHookPhase0();          // 7
EFI_STATUS ConnectRootBridges();                // 8
EFI_STATUS RegisterGopPlatformNotify();         // 9
EFI_STATUS ConnectOnboardDisplay();             // 10
EFI_STATUS ConnectIsaBridges();                 // 11
EFI_STATUS PrepareUsbControllers();             // 12
EFI_STATUS ChipsetConsoleHookPhase2();          // 13
EFI_STATUS SignalEndOfDxe();                    // 14
EFI_STATUS LoadDeferredImages();                // 15
EFI_STATUS ReconnectRootBridges();              // 16
EFI_STATUS TrustedDeviceSetup();                // 17
EFI_STATUS RegisterMemoryTypeCheckpoint();      // 18
EFI_STATUS ValidateGopOutput();                 // 19
EFI_STATUS HookDisplayDrivers();                // 20
EFI_STATUS FastBootGate();                      // 21
EFI_STATUS ReportConsoleOutputStart();          // 22
EFI_STATUS ConnectDisplayControllers();         // 23
EFI_STATUS ConnectConOut();                     // 24
EFI_STATUS MarkConOutDevicesPresent();          // 25
EFI_STATUS ReportConsoleInputStart();           // 26
EFI_STATUS ConnectUsbHostControllers();         // 27
EFI_STATUS ConnectConIn();                      // 28
EFI_STATUS MarkConInDevicesPresent();           // 29
EFI_STATUS ChipsetConsoleHookPhase6();          // 30
EFI_STATUS BootDelayHook();                     // 31
EFI_STATUS ConnectAllDevices();                 // 32
EFI_STATUS MarkBootStateAndNotify();            // 33
EFI_STATUS DriverOptionGate();                  // 34
EFI_STATUS CompleteErrorConsoles();             // 35
EFI_STATUS ReleaseRaidControllers();            // 36
EFI_STATUS StartInputFilter();                  // 37
EFI_STATUS SysPrepOptionGate();                 // 38
EFI_STATUS EndInputFilter();                    // 39
EFI_STATUS ShadowLegacyOptionRoms();            // 40
EFI_STATUS ConnectTrustedControllers();         // 41
EFI_STATUS SignalOptionRomPolicyDone();         // 42
EFI_STATUS PublishBuiltInShell();               // 43
EFI_STATUS DispatchLateDrivers();               // 44
EFI_STATUS PrepareBootOptionLists();            // 45
EFI_STATUS CleanUpOsLoaderOptions();            // 46
EFI_STATUS ReadBootOptions();                   // 47
EFI_STATUS DetectBootNextClass();               // 48
EFI_STATUS StripLegacyGroupNodes();             // 49
EFI_STATUS InvokeUsbSupportService();           // 50
EFI_STATUS RunPreDiscoveryHook();               // 51
EFI_STATUS CollectBootDevices();                // 52
EFI_STATUS FilterBootDevices();                 // 53
EFI_STATUS ScanForOsLoaders();                  // 54
EFI_STATUS CreateBuiltInShellOption();          // 55
EFI_STATUS MatchDevicesToBootOptions();         // 56
EFI_STATUS RemoveUnmatchedFixedMedia();         // 57
EFI_STATUS CreateBootOptionsForDevices();       // 58
EFI_STATUS DetectFirstBoot();                   // 59
EFI_STATUS RemoveShellOptionUnderSecureBoot();  // 60
EFI_STATUS AssignDeviceClassTags();             // 61
EFI_STATUS RefreshFirmwareBootOptions();        // 62
EFI_STATUS SaveProtectedAbsentOptions();        // 63
EFI_STATUS DeleteOptionsWithoutDevice();        // 64
EFI_STATUS RestoreProtectedOptions();           // 65
EFI_STATUS NumberNewBootOptions();              // 66
EFI_STATUS DemoteNetworkOptions();              // 67
EFI_STATUS DeleteEmptyGroupHeaders();           // 68
EFI_STATUS ApplyDeviceTypeOrder();              // 69
EFI_STATUS ApplyNewOptionPolicy();              // 70
EFI_STATUS AddLegacyGroupNodes();               // 71
EFI_STATUS WriteLegacyDevOrder();               // 72
EFI_STATUS ResolveBootNextClass();              // 73
EFI_STATUS WriteDefaultOrderVariables();        // 74
EFI_STATUS WriteBootOptions();                  // 75
EFI_STATUS HookBiosGuardFmp();                  // 76
EFI_STATUS ProcessCapsules();                   // 77
EFI_STATUS CallLateBdsPlatform();               // 78
EFI_STATUS PromoteUntestedMemory();             // 79
EFI_STATUS PublishBootCapabilities();           // 80
EFI_STATUS RunBootLoop();                       // 81

// The table the engine runs: BootFlowStepCount steps, then NULL.
extern const BootFlowStep ControlFlowTable[BootFlowStepCount + 1];

// Step names for reports, indexed by step number.
inline constexpr const char *BootFlowStepNames[BootFlowStepCount] = {
    "EmptyFirstStep",
    "CaptureAllHandles",
    "BoardIdentityHook",
    "ManufactureProvisioningHook",
    "SecureBootSetupHook",
    "SignalEarlyBds",
    "EmptyStepAfterEarlyBds",
    "ChipsetConsoleHook",
    "ConnectRootBridges",
    "RegisterGopPlatformNotify",
    "ConnectOnboardDisplay",
    "ConnectIsaBridges",
    "PrepareUsbControllers",
    "ChipsetConsoleHook",
    "SignalEndOfDxe",
    "LoadDeferredImages",
    "ReconnectRootBridges",
    "TrustedDeviceSetup",
    "RegisterMemoryTypeCheckpoint",
    "ValidateGopOutput",
    "HookDisplayDrivers",
    "FastBootGate",
    "ReportConsoleOutputStart",
    "ConnectDisplayControllers",
    "ConnectConOut",
    "MarkConOutDevicesPresent",
    "ReportConsoleInputStart",
    "ConnectUsbHostControllers",
    "ConnectConIn",
    "MarkConInDevicesPresent",
    "ChipsetConsoleHook",
    "BootDelayHook",
    "ConnectAllDevices",
    "MarkBootStateAndNotify",
    "DriverOptionGate",
    "CompleteErrorConsoles",
    "ReleaseRaidControllers",
    "StartInputFilter",
    "SysPrepOptionGate",
    "EndInputFilter",
    "ShadowLegacyOptionRoms",
    "ConnectTrustedControllers",
    "SignalOptionRomPolicyDone",
    "PublishBuiltInShell",
    "DispatchLateDrivers",
    "PrepareBootOptionLists",
    "CleanUpOsLoaderOptions",
    "ReadBootOptions",
    "DetectBootNextClass",
    "StripLegacyGroupNodes",
    "InvokeUsbSupportService",
    "RunPreDiscoveryHook",
    "CollectBootDevices",
    "FilterBootDevices",
    "ScanForOsLoaders",
    "CreateBuiltInShellOption",
    "MatchDevicesToBootOptions",
    "RemoveUnmatchedFixedMedia",
    "CreateBootOptionsForDevices",
    "DetectFirstBoot",
    "RemoveShellOptionUnderSecureBoot",
    "AssignDeviceClassTags",
    "RefreshFirmwareBootOptions",
    "SaveProtectedAbsentOptions",
    "DeleteOptionsWithoutDevice",
    "RestoreProtectedOptions",
    "NumberNewBootOptions",
    "DemoteNetworkOptions",
    "DeleteEmptyGroupHeaders",
    "ApplyDeviceTypeOrder",
    "ApplyNewOptionPolicy",
    "AddLegacyGroupNodes",
    "WriteLegacyDevOrder",
    "ResolveBootNextClass",
    "WriteDefaultOrderVariables",
    "WriteBootOptions",
    "HookBiosGuardFmp",
    "ProcessCapsules",
    "CallLateBdsPlatform",
    "PromoteUntestedMemory",
    "PublishBootCapabilities",
    "RunBootLoop",
};

inline const char *BootFlowStepName(UINTN Number) {
  return Number < BootFlowStepCount ? BootFlowStepNames[Number] : nullptr;
}

// Runs a NULL-terminated step table, calling the step hook (looked up
// afresh each time) before every step. BdsEntry runs ControlFlowTable.
void RunBootFlow(const BootFlowStep *Table);

// The EFI_BDS_ARCH_PROTOCOL entry.
void EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL *This);

// Notification of LoaderStartSignalGuid: stamps the OS-loader start time
// into the firmware boot performance table.
void EFIAPI RecordLoaderStartTime(EFI_EVENT Event, void *Context);

}  // namespace bootselect
