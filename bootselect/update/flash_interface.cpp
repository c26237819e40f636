// FlashInterface: what consumers call. Writes and erases go through the
// BIOS Guard flash service where it exists (system management mode);
// everything else, and everything outside SMM, goes to the part operations.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

namespace {

// 0xFE000000 to 0xFEFFFFFF: memory addresses the write may send straight to
// the part when no protected range holds them.
constexpr UINTN DirectWriteWindowLow = 0xFE000000;
constexpr UINTN DirectWriteWindowHigh = 0xFEFFFFFF;

FlashPartOps *Part() { return Spi().PartOps; }

EFI_STATUS EFIAPI InterfaceRead(UINTN Address, UINT8 *Buffer, UINT32 *Length, BOOLEAN IsMemoryAddress) {
  if (Part() == nullptr) return EFI_NOT_READY;
  return Part()->ReadChunk(Address, Buffer, Length, IsMemoryAddress);
}

EFI_STATUS EFIAPI InterfaceErase(UINTN Address, UINT32 Length, BOOLEAN IsMemoryAddress) {
  if (BiosGuardServiceAvailable()) return BiosGuardErase(Address, Length, IsMemoryAddress);
  if (Part() == nullptr) return EFI_NOT_READY;
  // The caller's kind of address, not always a memory address: a linear
  // address taken for a memory one would erase another block.
  return Part()->Erase(Address, Length, IsMemoryAddress);
}

BOOLEAN EFIAPI InterfaceEraseBlock(UINTN Address) {
  return !EFI_ERROR(InterfaceErase(Address, InterfaceBlockSize, TRUE));
}

BOOLEAN EFIAPI InterfaceWrite(UINTN Address, UINT8 *Data, UINT32 *Length, BOOLEAN IsMemoryAddress) {
  BOOLEAN direct = FALSE;
  if (Spi().ProtectedRanges != nullptr) {
    UINT32 linear = static_cast<UINT32>(Address);
    if (IsMemoryAddress && EFI_ERROR(TranslateToFlashAddress(Address, &linear))) return FALSE;
    direct = !InProtectedRange(linear) && Address >= DirectWriteWindowLow && Address <= DirectWriteWindowHigh;
  }
  if (direct || !BiosGuardServiceAvailable()) {
    if (Part() == nullptr) return FALSE;
    return Part()->WriteChunk(Address, Data, Length, IsMemoryAddress);
  }
  return BiosGuardWrite(Address, Data, Length, IsMemoryAddress);
}

BOOLEAN EFIAPI InterfaceUnprotect(UINTN Address, UINT32 Ignored, BOOLEAN IsMemoryAddress) {
  if (BiosGuardServiceAvailable()) return TRUE;
  if (Part() == nullptr) return FALSE;
  Part()->Unprotect(Address, Ignored, IsMemoryAddress);
  return TRUE;
}

BOOLEAN EFIAPI InterfaceRefresh() {
  if (BiosGuardServiceAvailable()) return TRUE;
  if (Part() == nullptr) return FALSE;
  Part()->RefreshControllerBase();
  return TRUE;
}

UINT8 EFIAPI InterfaceTryAcquire() {
  if (BiosGuardServiceAvailable()) return TRUE;
  if (Part() == nullptr) return FALSE;
  return Part()->TryAcquire();
}

BOOLEAN EFIAPI InterfaceRelease() {
  if (BiosGuardServiceAvailable()) return TRUE;
  if (Part() == nullptr) return FALSE;
  Part()->Release();
  return TRUE;
}

BOOLEAN EFIAPI InterfaceEraseBlockSizes(UINT32 **List, UINT32 *Count) {
  if (Part() == nullptr) return FALSE;
  return Part()->GetEraseBlockSizes(List, Count);
}

void EFIAPI InterfaceVirtualAddressChange(EFI_RUNTIME_SERVICES *) {}

}  // namespace

FlashInterface gFlashInterface = {InterfaceRead,
                                  InterfaceEraseBlock,
                                  InterfaceErase,
                                  InterfaceWrite,
                                  InterfaceUnprotect,
                                  InterfaceRefresh,
                                  InterfaceTryAcquire,
                                  InterfaceRelease,
                                  InterfaceEraseBlockSizes,
                                  InterfaceVirtualAddressChange,
                                  1,
                                  InterfaceBlockSize};

}  // namespace bootselect
