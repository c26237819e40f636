// Driver entry of bootselect.
#include "uefi/uefi.h"

extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return EFI_SUCCESS;
}
