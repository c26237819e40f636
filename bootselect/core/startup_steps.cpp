// Start-up steps: what the entry point prepares before the driver entry for
// the parts that run later. None of them fails the load.
#include "bootselect/core/startup.h"
#include "hw/hw.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/smm_base2.h"

namespace bootselect {

namespace {

constexpr UINT32 PmTimerMask = 0x00FFFFFF;
constexpr UINT32 PmTimerSignBit = 0x00800000;
constexpr UINT32 PmTimerStallReads = 1000;

void KeepServicePointers(EFI_SYSTEM_TABLE *systemTable) {
  DriverState &state = State();
  if (systemTable == nullptr) return;
  state.Services.SystemTable = systemTable;
  state.Services.BootServices = systemTable->BootServices;
  state.Services.RuntimeServices = systemTable->RuntimeServices;
}

void *LocateOrNull(const EFI_GUID &guid) {
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return interface;
}

void LocateHiiProtocols() {
  DriverState &state = State();
  state.HiiString = LocateOrNull(EFI_HII_STRING_PROTOCOL_GUID);
  state.HiiDatabase = LocateOrNull(EFI_HII_DATABASE_PROTOCOL_GUID);
  state.HiiConfigRouting = LocateOrNull(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID);
  state.HiiFont = LocateOrNull(EFI_HII_FONT_PROTOCOL_GUID);
  state.HiiImage = LocateOrNull(EFI_HII_IMAGE_PROTOCOL_GUID);
}

// Results no other part reads; the queries are kept because the platform's
// producers may count on being asked.
void RunStartupProbes() {
  (void)hw::Cpuid(1);
  auto *smmBase = static_cast<EFI_SMM_BASE2_PROTOCOL *>(LocateOrNull(EFI_SMM_BASE2_PROTOCOL_GUID));
  if (smmBase != nullptr) {
    BOOLEAN inSmm = FALSE;
    if (!EFI_ERROR(smmBase->InSmm(smmBase, &inSmm)) && inSmm) {
      EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
      smmBase->GetSmstLocation(smmBase, &smst);
    }
    State().InSmm = inSmm;
  }
  (void)FindGuidHob(&StartupProbeHobGuid);
}

void CopyTrustedDeviceInfo() {
  DriverState &state = State();
  if (state.TrustedDeviceInfoCopy != nullptr) return;
  void *interface = LocateOrNull(TrustedDeviceInfoProtocolGuid);
  if (interface == nullptr) return;
  state.TrustedDeviceInfoCopy = static_cast<UINT8 *>(PoolAllocCopy(TrustedDeviceInfoSize, interface));
}

void EFIAPI OnTrustedDeviceInfoInstalled(EFI_EVENT, void *) { CopyTrustedDeviceInfo(); }

void SnapshotTrustedDeviceInfo() {
  CopyTrustedDeviceInfo();
  DriverState &state = State();
  if (state.TrustedDeviceInfoCopy != nullptr) return;
  if (EFI_ERROR(NotifyOnProtocol(&TrustedDeviceInfoProtocolGuid, OnTrustedDeviceInfoInstalled,
                                 &state.TrustedDeviceInfoEvent, &state.TrustedDeviceInfoRegistration))) {
    state.TrustedDeviceInfoEvent = nullptr;
  }
}

void ReadCsmPolicyBytes() {
  DriverState &state = State();
  common::CopyBytes(state.CsmSetupCopy, CsmPolicyDefaults, CsmPolicyByteCount);
  // Zeroed, so a "Setup" shorter than the policy offsets reads as zeros
  // rather than as leftover pool contents.
  auto *setup = static_cast<UINT8 *>(PoolAllocZeroed(SetupVariableSize));
  if (setup != nullptr) {
    UINTN size = SetupVariableSize;
    if (!EFI_ERROR(RuntimeServices()->GetVariable(u"Setup", &SetupVariableGuid, nullptr, &size, setup))) {
      common::CopyBytes(state.CsmSetupCopy, setup + CsmPolicySetupOffset, CsmPolicyByteCount);
    }
    PoolRelease(setup);
  }
  common::CopyBytes(state.CsmPolicyBytes, state.CsmSetupCopy, CsmPolicyByteCount);
}

void EFIAPI OnLegacyBiosInstalled(EFI_EVENT, void *) { OnLegacyBiosAvailable(); }

void WatchForLegacyBios() {
  DriverState &state = State();
  state.LegacyBiosPresent = FALSE;
  EFI_HANDLE handle = nullptr;
  UINTN size = sizeof(handle);
  EFI_STATUS status = BootServices()->LocateHandle(ByProtocol, &EFI_LEGACY_BIOS_PROTOCOL_GUID, nullptr, &size, &handle);
  // EFI_BUFFER_TOO_SMALL also means at least one handle carries it.
  if (!EFI_ERROR(status) || status == EFI_BUFFER_TOO_SMALL) {
    OnLegacyBiosAvailable();
    return;
  }
  if (EFI_ERROR(NotifyOnProtocol(&EFI_LEGACY_BIOS_PROTOCOL_GUID, OnLegacyBiosInstalled, &state.LegacyBiosEvent,
                                 &state.LegacyBiosRegistration))) {
    state.LegacyBiosEvent = nullptr;
  }
  // Without a legacy BIOS only UEFI option ROMs can run.
  state.CsmPolicyBytes[0] = 0;
  state.CsmPolicyBytes[3] = 1;
}

void CloseEvent(EFI_EVENT &event) {
  if (event == nullptr) return;
  BootServices()->CloseEvent(event);
  event = nullptr;
}

}  // namespace

UINT64 CalibrateTimeStampCounter() {
  UINT64 start;
  UINT64 end;
  {
    hw::InterruptGuard noInterrupts;
    UINT32 now = hw::IoRead32(PmTimerPort);
    // The counter is 24 bits wide and its upper byte reads 0: all-ones is a
    // bus with no timer behind it, which would never count.
    if ((now & ~PmTimerMask) != 0) return 0;
    UINT32 target = (now + TimerCalibrationTicks) & PmTimerMask;
    UINT32 last = now;
    UINT32 unchanged = 0;
    start = hw::ReadTimeStampCounter();
    // The remaining count turns negative (bit 23 set) once the target passes;
    // the 24-bit arithmetic also covers a counter wrap in between.
    for (;;) {
      now = hw::IoRead32(PmTimerPort) & PmTimerMask;
      if (((target - now) & PmTimerMask & PmTimerSignBit) != 0) break;
      // One tick is 279 ns, far shorter than a port read takes: a counter
      // that stays put for this many reads has stopped.
      if (now == last) {
        if (++unchanged == PmTimerStallReads) return 0;
      } else {
        unchanged = 0;
        last = now;
      }
      hw::CpuPause();
    }
    end = hw::ReadTimeStampCounter();
  }
  return (end - start) * PmTimerFrequency / TimerCalibrationTicks;
}

void RunStartupSteps(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  DriverState &state = State();
  KeepServicePointers(SystemTable);  // 1
  if (state.Services.BootServices == nullptr || state.Services.RuntimeServices == nullptr) return;
  (void)HobList();                                         // 2
  if (FindGuidHob(&TimerCalibrationHobGuid) == nullptr) {  // 3
    state.TimeStampFrequency = CalibrateTimeStampCounter();
  }
  SpiFlashAccessStartup();                                                                           // 4
  IdentifyFlashPart();                                                                               // 5
  LocateHiiProtocols();                                                                              // 6
  (void)DxeServicesTable();                                                                          // 7
  RunStartupProbes();                                                                                // 8
  SnapshotTrustedDeviceInfo();                                                                       // 9
  ReadCsmPolicyBytes();                                                                              // 10
  WatchForLegacyBios();                                                                              // 11
  state.BiosGuardUpdateBuffer = PoolAllocOfType(EfiRuntimeServicesData, BiosGuardUpdateBufferSize);  // 12
}

void CloseStartupEvents() {
  DriverState &state = State();
  CloseEvent(state.TrustedDeviceInfoEvent);
  CloseEvent(state.LegacyBiosEvent);
  CloseEvent(state.RomPolicyDoneEvent);
}

}  // namespace bootselect
