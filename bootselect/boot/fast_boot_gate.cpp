// The fast-boot decision of step 21: the policy another component publishes,
// the checks that may speak against a fast boot this time, and the report of
// how the attempt ended.
#include "bootselect/boot/fast_boot.h"
#include "bootselect/core/boot_flow.h"
#include "bootselect/platform/board_identity.h"

namespace bootselect {

namespace {

using FastBootPreCheck = BOOLEAN (*)();

// Run in order; the first that answers FALSE refuses the fast boot, and its
// position (from 1) is the number reported.
constexpr FastBootPreCheck FastBootPreChecks[] = {
    FastBootPreCheckBootMode,
    FastBootPreCheckCapsules,
    FastBootPlatformCheck,
};

// "BootNext" asks for another target than the recorded one. It is there
// also when it does not fit the two bytes it should hold.
BOOLEAN BootNextPresent() {
  UINT16 bootNext = 0;
  UINTN size = sizeof(bootNext);
  EFI_STATUS status = RuntimeServices()->GetVariable(u"BootNext", &EFI_GLOBAL_VARIABLE, nullptr, &size, &bootNext);
  return (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) ? TRUE : FALSE;
}

// "Setup" into the driver's buffer for the rest of the boot; FALSE when it
// cannot be read so.
BOOLEAN ReadSetupForFastBoot() {
  FastBootState &fastBoot = State().FastBoot;
  PoolRelease(fastBoot.Setup);
  fastBoot.Setup = static_cast<UINT8 *>(PoolAllocZeroed(SetupVariableSize));
  if (fastBoot.Setup == nullptr) return FALSE;
  UINTN size = SetupVariableSize;
  if (EFI_ERROR(RuntimeServices()->GetVariable(u"Setup", &SetupVariableGuid, nullptr, &size, fastBoot.Setup))) {
    PoolRelease(fastBoot.Setup);
    fastBoot.Setup = nullptr;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOLEAN FastBootPreCheckBootMode() {
  FastBootPolicy *policy = State().FastBoot.Policy;
  if (policy == nullptr || policy->FastBootEnabled == 0) return FALSE;
  const UINT32 bootMode = ReadBootMode();
  // The firmware was just rewritten: what the record says of the last boot
  // may no longer hold.
  if (bootMode == BOOT_ON_FLASH_UPDATE) ResetFastBootState();
  if (policy->IgnoreS4Rule == 0 && bootMode == BOOT_ON_S4_RESUME && policy->LastBootValid != 0) {
    return policy->S4FastBoot > 0 ? TRUE : FALSE;
  }
  return BootNextPresent() ? FALSE : TRUE;
}

BOOLEAN FastBootPreCheckCapsules() {
  if (FindHobOfType(HobList(), EFI_HOB_TYPE_UEFI_CAPSULE) != nullptr) return FALSE;
  UINT64 osIndications = 0;
  UINTN size = sizeof(osIndications);
  if (!EFI_ERROR(
          RuntimeServices()->GetVariable(u"OsIndications", &EFI_GLOBAL_VARIABLE, nullptr, &size, &osIndications)) &&
      (osIndications & EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED) != 0) {
    return FALSE;
  }
  return TRUE;
}

void ReportFastBootOutcome(FastBootOutcomeKind Kind, UINT32 Number, EFI_STATUS Status) {
  const FastBootOutcome outcome = {Kind, Number, Status};
  ReportProgressCodeWithData(FastBootOutcomeProgressCode, FastBootOutcomeDataGuid, &outcome,
                             static_cast<UINT16>(sizeof(outcome)));
}

EFI_STATUS FastBootGate() {
  FastBootState &fastBoot = State().FastBoot;
  fastBoot.Policy = LocatedProtocol<FastBootPolicy>(FastBootPolicyGuid);
  if (fastBoot.Policy == nullptr || fastBoot.Policy->FastBootEnabled == 0) return EFI_SUCCESS;
  if (!ReadSetupForFastBoot()) return EFI_SUCCESS;
  UINT32 number = 1;
  for (FastBootPreCheck check : FastBootPreChecks) {
    if (!check()) {
      ReportFastBootOutcome(FastBootOutcomeKind::RefusedAtPreCheck, number, EFI_UNSUPPORTED);
      RunFastBootCleanUp();
      return EFI_SUCCESS;
    }
    ++number;
  }
  FastBootPath();
  return EFI_SUCCESS;
}

}  // namespace bootselect
