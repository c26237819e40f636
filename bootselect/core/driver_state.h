// The driver-wide state of bootselect and how driver code reaches the UEFI
// services. One zero-initialised record, cleared at the start of the driver
// entry, so one process can run one simulated boot after another.
#pragma once

#include "common/intrusive_list.h"
#include "common/shared_context.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/uefi.h"
#include "zynboot/bootselect_protocols.h"
#include "zynboot/fast_boot.h"
#include "zynboot/platform_data.h"
#include "zynboot/secure_boot_provisioning.h"

namespace bootselect {

inline constexpr UINTN CsmPolicyByteCount = 5;

struct DebugTraceHandle;

// One per device path with a load policy override.
struct LoadPolicyEntry {
  LoadPolicyEntry *Forward;
  LoadPolicyEntry *Backward;
  INT32 Value;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // owned copy
};

// A display driver binding whose Start was replaced for graphics output
// selection, with the Start it had.
struct DisplayDriverHook {
  DisplayDriverHook *Forward;
  DisplayDriverHook *Backward;
  EFI_DRIVER_BINDING_PROTOCOL *Binding;
  decltype(EFI_DRIVER_BINDING_PROTOCOL::Start) SavedStart;
};
static_assert(sizeof(DisplayDriverHook) == 32);

using LocateHandleBufferFunction = decltype(EFI_BOOT_SERVICES::LocateHandleBuffer);

// The PCI-to-ISA bridge the fast-boot console connection connected last;
// both NULL when it did not run.
struct IsaBridgeRecord {
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
};

// Fast boot within one boot: set up by step 21 and the fast-boot path.
struct FastBootState {
  // Located by step 21 for the whole boot; NULL without a policy.
  FastBootPolicy *Policy;
  // "Setup" as step 21 read it (SetupVariableSize bytes); NULL when unread.
  UINT8 *Setup;
  // Set just before an image or legacy disk is started.
  BOOLEAN Launched;
  // The disk CheckLegacyLastBootDevice found, for the legacy launch.
  EFI_HANDLE LegacyBootDisk;
  // Registered by sequence entry 3; closed by the notification itself.
  EFI_EVENT RecordEvent;
  // The HII package list registered by sequence entry 7.
  void *HiiPackages;  // EFI_HII_HANDLE
  // UsbMode 2: the USB policy record and its saved byte, the device list
  // as it was (count + 1 entries) and whether it was changed.
  UINT8 *UsbPolicyRecord;
  UINT8 SavedUsbPolicyByte;
  BOOLEAN UsbListChanged;
  UINT8 *SavedUsbList;
  UINT8 SavedUsbCount;
  // The launch protocol's handle once the hand-off installed it.
  EFI_HANDLE LaunchHandle;
  // "PchSetup" as the fast-boot PCI connection read it.
  UINT8 *PchSetup;
};

struct DriverState {
  // Kept by the start-up steps and the driver entry.
  EFI_HANDLE ImageHandle;
  // The service tables and lookups the shared services work with.
  common::SharedContext Services;

  // HII protocols located at start-up; NULL when absent.
  void *HiiString;
  void *HiiDatabase;
  void *HiiConfigRouting;
  void *HiiFont;
  void *HiiImage;

  // "Setup" bytes 0xD84..0xD88 as read at start-up (or the defaults), and the
  // working copy the option-ROM policy reads.
  UINT8 CsmSetupCopy[CsmPolicyByteCount];
  UINT8 CsmPolicyBytes[CsmPolicyByteCount];
  BOOLEAN LegacyBiosPresent;
  // The option-ROM policy the legacy BIOS side calls: step 42 has run, and
  // the display controller whose UEFI driver made room for a legacy video ROM.
  BOOLEAN RomPolicyDone;
  BOOLEAN DisplayReleased;
  EFI_HANDLE DisplayController;
  // "BootNext" names a device-class placeholder (step 48 to step 73).
  BOOLEAN BootNextByClass;
  UINT16 BootNextClass;

  // First 13 bytes of the trusted-device information interface.
  UINT8 *TrustedDeviceInfoCopy;
  EFI_EVENT TrustedDeviceInfoEvent;
  void *TrustedDeviceInfoRegistration;

  EFI_EVENT LegacyBiosEvent;
  void *LegacyBiosRegistration;
  // Registered by the legacy-BIOS handler; closed by the clean-up too.
  EFI_EVENT RomPolicyDoneEvent;
  void *RomPolicyDoneRegistration;

  UINT64 TimeStampFrequency;  // ticks per second, 0 when not measured
  BOOLEAN InSmm;
  void *BiosGuardUpdateBuffer;  // EfiRuntimeServicesData, 0x10048 bytes
  // The communication protocol that reaches the update validation service,
  // looked up by the first message of the boot.
  void *SmmCommunication;
  BOOLEAN SmmCommunicationLookedUp;
  UINT32 BootServicesDataPagesAtEntry;

  // DeviceLoadPolicyProtocol.
  common::IntrusiveList<LoadPolicyEntry> Policies;
  INT32 NetworkDefault;
  INT32 AddInRomDefault;

  // BootResetRequestProtocol.
  BOOLEAN ResetRequested;
  // Capsules are processed at most once per boot.
  BOOLEAN CapsulesProcessed;
  // Display drivers are hooked at most once per boot (see DisplayDriverHooks).
  BOOLEAN DisplayDriversHooked;
  // The memory-type checkpoint, armed at step 18; the bins are compared and
  // stored at most once per boot.
  BOOLEAN MemoryTypeUpdateDone;
  EFI_EVENT MemoryCheckpointEvent;
  void *MemoryCheckpointRegistration;
  EFI_EVENT LegacyBootCheckpointEvent;

  // Facts BdsEntry takes before the first step.
  UINTN StartupHandleCount;
  EFI_HANDLE *StartupHandles;
  UINT32 BootMode;
  BdsStepHookProtocol *StepHook;
  // Located by the Secure Boot setup step; NULL when absent.
  SecureBootServiceProtocol *SecureBootService;
  // The debug print's trace handle, in runtime pool once the first message
  // went out.
  DebugTraceHandle *DebugTrace;

  EFI_EVENT LoaderStartEvent;
  void *LoaderStartRegistration;
  UINT64 PerformanceStateAddress;  // remembered "FPDT_Volatile" value

  // Set by the fast-boot console connection; read by the connect-all step.
  IsaBridgeRecord RecordedIsaBridge;
  FastBootState FastBoot;

  // Taken at step 14.
  UINTN FirmwareVolumeCount;
  EFI_HANDLE *FirmwareVolumes;
  // EFI_SMM_CONTROL2_PROTOCOL, located when step 12 first asks the USB
  // stack's SMM part for a service.
  void *SmmControl2;

  // Every handle as step 1 found them, for the fast-boot PCI hook.
  UINTN StepOneHandleCount;
  EFI_HANDLE *StepOneHandles;
  // The graphics platform notification; closed once it has run through.
  EFI_EVENT GopPlatformEvent;
  void *GopPlatformRegistration;
  // Display driver bindings hooked at step 20; they stay for the boot.
  common::IntrusiveList<DisplayDriverHook> DisplayDriverHooks;
  // The boot services' own LocateHandleBuffer while the input filter stands
  // in for it; NULL otherwise.
  LocateHandleBufferFunction KeptLocateHandleBuffer;
};

extern DriverState gDriverState;

// Clears the record; the entry point calls it before anything else.
void ResetDriverState();

inline DriverState &State() { return gDriverState; }
inline common::SharedContext &Services() { return gDriverState.Services; }
inline EFI_SYSTEM_TABLE *SystemTable() { return gDriverState.Services.SystemTable; }
inline EFI_BOOT_SERVICES *BootServices() { return gDriverState.Services.BootServices; }
inline EFI_RUNTIME_SERVICES *RuntimeServices() { return gDriverState.Services.RuntimeServices; }
inline EFI_HANDLE ImageHandle() { return gDriverState.ImageHandle; }
inline common::SharedServiceCache &ServiceCache() { return gDriverState.Services.Cache; }

}  // namespace bootselect
