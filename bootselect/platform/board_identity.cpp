// Boot-flow step 2 and the platform pre-check of fast boot.
#include "bootselect/platform/board_identity.h"

#include "bootselect/core/compact_print.h"
#include "bootselect/platform/debug_print.h"
#include "uefi/hob.h"
#include "uefi/protocol/smbios.h"
#include "zynboot/pcd_tokens.h"
#include "zynboot/platform_control.h"

namespace bootselect {

namespace {

void ResetCold() { RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); }

// A flash-update boot hands the capsules over and starts again; the
// lock-down marker tells the platform the jumper was seen.
void HandleJumperLockDown() {
  // The capsules must be processed before the reset, which does not come back. On such a boot the
  // marker below is therefore not written.
  if (ReadBootMode() == BOOT_ON_FLASH_UPDATE) {
    ProcessCapsules();
    ResetCold();
  }
  // The attributes leave out non-volatile, so the marker lasts only until the next reset.
  UINT8 value = 0;
  RuntimeServices()->SetVariable(JumperLockDownVariableName, &PlatformStateVariableGuid, JumperLockDownAttributes,
                                 sizeof(value), &value);
}

// Handles are 16 bits wide, so a walk longer than that is a producer that
// never says it is done.
constexpr UINTN SmbiosWalkLimit = 0x10000;

void WriteBiosVersion(CHAR8 *Identity) {
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &interface)) ||
      interface == nullptr) {
    return;
  }
  auto *smbios = static_cast<EFI_SMBIOS_PROTOCOL *>(interface);
  if (smbios->GetNext == nullptr || smbios->UpdateString == nullptr) return;
  // This value asks GetNext for the first record. Each call then stores the handle of the record
  // it returned, which is how UpdateString below knows which record to change.
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  for (UINTN walked = 0; walked < SmbiosWalkLimit; ++walked) {
    EFI_SMBIOS_TABLE_HEADER *record = nullptr;
    if (EFI_ERROR(smbios->GetNext(smbios, &handle, nullptr, &record, nullptr)) || record == nullptr) return;
    if (record->Type != EFI_SMBIOS_TYPE_BIOS_INFORMATION) continue;
    // UpdateString takes the string number by pointer, so the constant is copied into a variable.
    UINTN stringNumber = BiosVersionStringNumber;
    smbios->UpdateString(smbios, &handle, &stringNumber, Identity);
    return;
  }
}

void CallPlatformControl() {
  // The zeroed buffer makes a variable that ends before the two offsets read as 0, which asks for
  // no call. One larger than the buffer fails the read, and no call is made either.
  auto setup = PoolOwner(static_cast<UINT8 *>(PoolAllocZeroed(SetupVariableSize)));
  if (!setup) return;
  UINTN size = SetupVariableSize;
  if (EFI_ERROR(RuntimeServices()->GetVariable(u"Setup", &SetupVariableGuid, nullptr, &size, setup.Get()))) return;
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&PlatformControlProtocolGuid, nullptr, &interface)) ||
      interface == nullptr) {
    return;
  }
  auto *control = static_cast<PlatformControlProtocol *>(interface);
  if (control->Control == nullptr) return;
  // The two bytes are independent: both calls may be made, the first one first.
  if (setup.Get()[SetupPlatformControlFirstOffset] != 0) control->Control(1, 1, 0);
  if (setup.Get()[SetupPlatformControlSecondOffset] != 0) control->Control(1, 0, 0);
}

}  // namespace

// The lock-down goes first because it may reset the machine. The later steps give up quietly on
// failure, so this hook reports success regardless.
EFI_STATUS BoardIdentityHook() {
  CHAR8 identity[FirmwareIdentitySize] = {};
  if (PcdGetBool(JumperLockDownPcdToken)) HandleJumperLockDown();
  // Two-digit fields run together in pairs, so 0 and 32 print as "0032".
  CompactPrint(identity, sizeof(identity), "%s.%02d%02d.%d.%02d%02d.%02d%02d", "KTVMQ618", 0, 32, 2024, 4, 11, 10, 47);
  WriteBiosVersion(identity);
  DebugPrint("Firmware identity %a\n", identity);
  CallPlatformControl();
  return EFI_SUCCESS;
}

BOOLEAN FastBootPlatformCheck() { return PcdGetBool(FastBootPlatformBlockPcdToken) ? FALSE : TRUE; }

}  // namespace bootselect
