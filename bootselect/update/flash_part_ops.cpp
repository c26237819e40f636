// The small operations of the part table: protection, the register base,
// the busy byte, the erase block sizes and the switch to virtual addresses.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

void EFIAPI Unprotect(UINTN Address, UINT32 Ignored, BOOLEAN IsMemoryAddress) {
  (void)Ignored;
  RefreshBase();
  UINT32 linear = static_cast<UINT32>(Address);
  if (IsMemoryAddress && EFI_ERROR(TranslateToFlashAddress(Address, &linear))) return;
  ClearBlockProtection(linear);
}

void EFIAPI RefreshControllerBase() { RefreshBase(); }

// A plain byte, not an atomic: the callers that share the controller run on
// one processor.
UINT8 EFIAPI TryAcquire() {
  UINT8 previous = Spi().Busy;
  Spi().Busy = 1;
  return previous;
}

void EFIAPI Release() { Spi().Busy = 0; }

BOOLEAN EFIAPI GetEraseBlockSizes(UINT32 **List, UINT32 *Count) {
  if (List == nullptr || Count == nullptr) return FALSE;
  UINT32 *sizes = Spi().EraseBlockList;
  sizes[0] = gFlashPartOps.EraseBlockSize;
  *Count = 1;
  if (sizes[0] != EraseBlock64k && (SpiRead32(spi::Vscc0) & spi::Vscc64kEraseAvailable) != 0) {
    sizes[1] = EraseBlock64k;
    *Count = 2;
  }
  *List = sizes;
  return TRUE;
}

void EFIAPI VirtualAddressChange(EFI_RUNTIME_SERVICES *Runtime) {
  Spi().VirtualMode = TRUE;
  if (Runtime == nullptr) return;
  Runtime->ConvertPointer(0, reinterpret_cast<void **>(&gFlashPartOps.ControllerBase));
}

}  // namespace bootselect
