// A stand-in operating-system loader for the firmware test runs: it says
// which one it is and how it was booted, lists the boot variables it finds,
// and powers the machine off so the run ends the moment it has spoken.
#include "firmware/support/boot_variables.h"
#include "firmware/support/debug_console.h"
#include "uefi/uefi.h"

#ifndef ZYN_LOADER_NAME
#error "each loader image is built with its own ZYN_LOADER_NAME"
#endif

extern "C" EFI_STATUS EFIAPI TestLoaderEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_RUNTIME_SERVICES *runtime = SystemTable->RuntimeServices;
  firmware::Put("ZYN-LOADER " ZYN_LOADER_NAME " started");
  UINT16 current = 0;
  UINTN size = sizeof(current);
  UINT32 attributes = 0;
  if (!EFI_ERROR(runtime->GetVariable(u"BootCurrent", &EFI_GLOBAL_VARIABLE, &attributes, &size, &current)) &&
      size == sizeof(current)) {
    firmware::Put(" BootCurrent=");
    firmware::PutHex(current, 4);
  }
  firmware::Put("\n");
  firmware::PrintBootVariables(runtime, "ZYN-LOADER-VARS");
  firmware::Put("ZYN-LOADER " ZYN_LOADER_NAME " shutdown\n");
  runtime->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
