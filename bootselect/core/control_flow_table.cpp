// The ControlFlowTable: the order of the boot flow, fixed at build time.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

const BootFlowStep ControlFlowTable[BootFlowStepCount + 1] = {
    EmptyFirstStep,                    // 0
    CaptureAllHandles,                 // 1
    BoardIdentityHook,                 // 2
    ManufactureProvisioningHook,       // 3
    SecureBootSetupHook,               // 4
    SignalEarlyBds,                    // 5
    EmptyStepAfterEarlyBds,            // 6
    ChipsetConsoleHookPhase0,          // 7
    ConnectRootBridges,                // 8
    RegisterGopPlatformNotify,         // 9
    ConnectOnboardDisplay,             // 10
    ConnectIsaBridges,                 // 11
    PrepareUsbControllers,             // 12
    ChipsetConsoleHookPhase2,          // 13
    SignalEndOfDxe,                    // 14
    LoadDeferredImages,                // 15
    ReconnectRootBridges,              // 16
    TrustedDeviceSetup,                // 17
    RegisterMemoryTypeCheckpoint,      // 18
    ValidateGopOutput,                 // 19
    HookDisplayDrivers,                // 20
    FastBootGate,                      // 21
    ReportConsoleOutputStart,          // 22
    ConnectDisplayControllers,         // 23
    ConnectConOut,                     // 24
    MarkConOutDevicesPresent,          // 25
    ReportConsoleInputStart,           // 26
    ConnectUsbHostControllers,         // 27
    ConnectConIn,                      // 28
    MarkConInDevicesPresent,           // 29
    ChipsetConsoleHookPhase6,          // 30
    BootDelayHook,                     // 31
    ConnectAllDevices,                 // 32
    MarkBootStateAndNotify,            // 33
    DriverOptionGate,                  // 34
    CompleteErrorConsoles,             // 35
    ReleaseRaidControllers,            // 36
    StartInputFilter,                  // 37
    SysPrepOptionGate,                 // 38
    EndInputFilter,                    // 39
    ShadowLegacyOptionRoms,            // 40
    ConnectTrustedControllers,         // 41
    SignalOptionRomPolicyDone,         // 42
    PublishBuiltInShell,               // 43
    DispatchLateDrivers,               // 44
    PrepareBootOptionLists,            // 45
    CleanUpOsLoaderOptions,            // 46
    ReadBootOptions,                   // 47
    DetectBootNextClass,               // 48
    StripLegacyGroupNodes,             // 49
    InvokeUsbSupportService,           // 50
    RunPreDiscoveryHook,               // 51
    CollectBootDevices,                // 52
    FilterBootDevices,                 // 53
    ScanForOsLoaders,                  // 54
    CreateBuiltInShellOption,          // 55
    MatchDevicesToBootOptions,         // 56
    RemoveUnmatchedFixedMedia,         // 57
    CreateBootOptionsForDevices,       // 58
    DetectFirstBoot,                   // 59
    RemoveShellOptionUnderSecureBoot,  // 60
    AssignDeviceClassTags,             // 61
    RefreshFirmwareBootOptions,        // 62
    SaveProtectedAbsentOptions,        // 63
    DeleteOptionsWithoutDevice,        // 64
    RestoreProtectedOptions,           // 65
    NumberNewBootOptions,              // 66
    DemoteNetworkOptions,              // 67
    DeleteEmptyGroupHeaders,           // 68
    ApplyDeviceTypeOrder,              // 69
    ApplyNewOptionPolicy,              // 70
    AddLegacyGroupNodes,               // 71
    WriteLegacyDevOrder,               // 72
    ResolveBootNextClass,              // 73
    WriteDefaultOrderVariables,        // 74
    WriteBootOptions,                  // 75
    HookBiosGuardFmp,                  // 76
    ProcessCapsules,                   // 77
    CallLateBdsPlatform,               // 78
    PromoteUntestedMemory,             // 79
    PublishBootCapabilities,           // 80
    RunBootLoop,                       // 81
    nullptr,
};

}  // namespace bootselect
