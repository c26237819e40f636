// The boot-flow steps, in table order: number, step function, and the name
// reports give the step. This list is the only place they are written; the
// step declarations, BdsEntry's ControlFlowTable and the names below are all
// generated from it, so they cannot disagree.
//
// It is an X-macro list because a constexpr table cannot declare the step
// functions it names, and a list generated at build time would need a
// generator step in both the host and the firmware builds. The step
// functions live in bootselect/, each in the file of the area that does
// its work; grep for the function name to find it.
#pragma once

#include "uefi/base.h"

// clang-format off
#define BOOT_FLOW_STEPS(STEP) \
  STEP( 0, EmptyFirstStep,                   "EmptyFirstStep") \
  STEP( 1, CaptureAllHandles,                "CaptureAllHandles") \
  STEP( 2, BoardIdentityHook,                "BoardIdentityHook") \
  STEP( 3, ManufactureProvisioningHook,      "ManufactureProvisioningHook") \
  STEP( 4, SecureBootSetupHook,              "SecureBootSetupHook") \
  STEP( 5, SignalEarlyBds,                   "SignalEarlyBds") \
  STEP( 6, EmptyStepAfterEarlyBds,           "EmptyStepAfterEarlyBds") \
  STEP( 7, ChipsetConsoleHookPhase0,         "ChipsetConsoleHook") \
  STEP( 8, ConnectRootBridges,               "ConnectRootBridges") \
  STEP( 9, RegisterGopPlatformNotify,        "RegisterGopPlatformNotify") \
  STEP(10, ConnectOnboardDisplay,            "ConnectOnboardDisplay") \
  STEP(11, ConnectIsaBridges,                "ConnectIsaBridges") \
  STEP(12, PrepareUsbControllers,            "PrepareUsbControllers") \
  STEP(13, ChipsetConsoleHookPhase2,         "ChipsetConsoleHook") \
  STEP(14, SignalEndOfDxe,                   "SignalEndOfDxe") \
  STEP(15, LoadDeferredImages,               "LoadDeferredImages") \
  STEP(16, ReconnectRootBridges,             "ReconnectRootBridges") \
  STEP(17, TrustedDeviceSetup,               "TrustedDeviceSetup") \
  STEP(18, RegisterMemoryTypeCheckpoint,     "RegisterMemoryTypeCheckpoint") \
  STEP(19, ValidateGopOutput,                "ValidateGopOutput") \
  STEP(20, HookDisplayDrivers,               "HookDisplayDrivers") \
  STEP(21, FastBootGate,                     "FastBootGate") \
  STEP(22, ReportConsoleOutputStart,         "ReportConsoleOutputStart") \
  STEP(23, ConnectDisplayControllers,        "ConnectDisplayControllers") \
  STEP(24, ConnectConOut,                    "ConnectConOut") \
  STEP(25, MarkConOutDevicesPresent,         "MarkConOutDevicesPresent") \
  STEP(26, ReportConsoleInputStart,          "ReportConsoleInputStart") \
  STEP(27, ConnectUsbHostControllers,        "ConnectUsbHostControllers") \
  STEP(28, ConnectConIn,                     "ConnectConIn") \
  STEP(29, MarkConInDevicesPresent,          "MarkConInDevicesPresent") \
  STEP(30, ChipsetConsoleHookPhase6,         "ChipsetConsoleHook") \
  STEP(31, BootDelayHook,                    "BootDelayHook") \
  STEP(32, ConnectAllDevices,                "ConnectAllDevices") \
  STEP(33, MarkBootStateAndNotify,           "MarkBootStateAndNotify") \
  STEP(34, DriverOptionGate,                 "DriverOptionGate") \
  STEP(35, CompleteErrorConsoles,            "CompleteErrorConsoles") \
  STEP(36, ReleaseRaidControllers,           "ReleaseRaidControllers") \
  STEP(37, StartInputFilter,                 "StartInputFilter") \
  STEP(38, SysPrepOptionGate,                "SysPrepOptionGate") \
  STEP(39, EndInputFilter,                   "EndInputFilter") \
  STEP(40, ShadowLegacyOptionRoms,           "ShadowLegacyOptionRoms") \
  STEP(41, ConnectTrustedControllers,        "ConnectTrustedControllers") \
  STEP(42, SignalOptionRomPolicyDone,        "SignalOptionRomPolicyDone") \
  STEP(43, PublishBuiltInShell,              "PublishBuiltInShell") \
  STEP(44, DispatchLateDrivers,              "DispatchLateDrivers") \
  STEP(45, PrepareBootOptionLists,           "PrepareBootOptionLists") \
  STEP(46, CleanUpOsLoaderOptions,           "CleanUpOsLoaderOptions") \
  STEP(47, ReadBootOptions,                  "ReadBootOptions") \
  STEP(48, DetectBootNextClass,              "DetectBootNextClass") \
  STEP(49, StripLegacyPlaceholderPrefix,     "StripLegacyPlaceholderPrefix") \
  STEP(50, InvokeUsbSupportService,          "InvokeUsbSupportService") \
  STEP(51, RunPreDiscoveryHook,              "RunPreDiscoveryHook") \
  STEP(52, CollectBootDevices,               "CollectBootDevices") \
  STEP(53, FilterBootDevices,                "FilterBootDevices") \
  STEP(54, ScanForOsLoaders,                 "ScanForOsLoaders") \
  STEP(55, CreateBuiltInShellOption,         "CreateBuiltInShellOption") \
  STEP(56, MatchDevicesToBootOptions,        "MatchDevicesToBootOptions") \
  STEP(57, RemoveUnmatchedFixedMedia,        "RemoveUnmatchedFixedMedia") \
  STEP(58, CreateBootOptionsForDevices,      "CreateBootOptionsForDevices") \
  STEP(59, DetectFirstBoot,                  "DetectFirstBoot") \
  STEP(60, RemoveShellOptionUnderSecureBoot, "RemoveShellOptionUnderSecureBoot") \
  STEP(61, AssignDeviceClassTags,            "AssignDeviceClassTags") \
  STEP(62, RefreshFirmwareBootOptions,       "RefreshFirmwareBootOptions") \
  STEP(63, SaveProtectedAbsentOptions,       "SaveProtectedAbsentOptions") \
  STEP(64, DeleteOptionsWithoutDevice,       "DeleteOptionsWithoutDevice") \
  STEP(65, RestoreProtectedOptions,          "RestoreProtectedOptions") \
  STEP(66, NumberNewBootOptions,             "NumberNewBootOptions") \
  STEP(67, DemoteNetworkOptions,             "DemoteNetworkOptions") \
  STEP(68, DeleteEmptyGroupHeaders,          "DeleteEmptyGroupHeaders") \
  STEP(69, ApplyDeviceTypeOrder,             "ApplyDeviceTypeOrder") \
  STEP(70, ApplyNewOptionPolicy,             "ApplyNewOptionPolicy") \
  STEP(71, AddLegacyPlaceholderPrefix,       "AddLegacyPlaceholderPrefix") \
  STEP(72, WriteLegacyDevOrder,              "WriteLegacyDevOrder") \
  STEP(73, ResolveBootNextClass,             "ResolveBootNextClass") \
  STEP(74, WriteDefaultOrderVariables,       "WriteDefaultOrderVariables") \
  STEP(75, WriteBootOptions,                 "WriteBootOptions") \
  STEP(76, HookBiosGuardFmp,                 "HookBiosGuardFmp") \
  STEP(77, ProcessCapsules,                  "ProcessCapsules") \
  STEP(78, CallLateBdsPlatform,              "CallLateBdsPlatform") \
  STEP(79, PromoteUntestedMemory,            "PromoteUntestedMemory") \
  STEP(80, PublishBootCapabilities,          "PublishBootCapabilities") \
  STEP(81, RunBootLoop,                      "RunBootLoop")
// clang-format on

struct BootFlowStepInfo {
  UINTN Number;
  const char *Name;
};

#define BOOT_FLOW_STEP_INFO(Number, Function, Name) {Number, Name},
inline constexpr BootFlowStepInfo BootFlowSteps[] = {BOOT_FLOW_STEPS(BOOT_FLOW_STEP_INFO)};
#undef BOOT_FLOW_STEP_INFO

inline constexpr UINTN BootFlowStepCount = sizeof(BootFlowSteps) / sizeof(BootFlowSteps[0]);
static_assert(BootFlowStepCount == 82, "the boot flow has 82 steps");

// A step's number is its index in the table: 0, 1, 2, ... without gaps.
consteval bool BootFlowStepsNumberedDensely() {
  for (UINTN i = 0; i < BootFlowStepCount; ++i) {
    if (BootFlowSteps[i].Number != i) return false;
  }
  return true;
}
static_assert(BootFlowStepsNumberedDensely(), "step numbers must run 0, 1, 2, ... in list order");

// Each step's number under its function's name, for code that watches the
// flow from outside: BootFlowStepNumber::LoadDeferredImages is 15.
struct BootFlowStepNumber {
#define BOOT_FLOW_STEP_NUMBER(Number, Function, Name) static constexpr UINTN Function = Number;
  BOOT_FLOW_STEPS(BOOT_FLOW_STEP_NUMBER)
#undef BOOT_FLOW_STEP_NUMBER
};

// The step's report name; NULL past the last step.
inline constexpr const char *BootFlowStepName(UINTN Number) {
  return Number < BootFlowStepCount ? BootFlowSteps[Number].Name : nullptr;
}
