// Erase by hardware cycles: 64 KB blocks on aligned runs while the part
// supports them, 4 KB otherwise; every block is read back, and a 64 KB erase
// that does not verify is given up for good in favour of 4 KB erases.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

namespace {

constexpr UINT32 EraseAttempts = 3;

// The range must end at or below the highest region limit: a cycle past it
// would reach flash no region describes.
BOOLEAN RangeFits(UINT32 Linear, UINT32 Length) {
  return static_cast<UINT64>(Linear) + Length - 1 <= Spi().HighestLimit;
}

}  // namespace

EFI_STATUS EFIAPI Erase(UINTN Address, UINT32 Length, BOOLEAN IsMemoryAddress) {
  SpiFlashState &s = Spi();
  RefreshBase();
  if (Length % InterfaceBlockSize != 0) return EFI_INVALID_PARAMETER;
  // A 4 KB cycle erases the whole aligned block, bytes below the address too.
  if (Address % InterfaceBlockSize != 0) return EFI_INVALID_PARAMETER;
  if (s.Erase64k) s.Erase64k = (SpiRead32(spi::Vscc0) & spi::Vscc64kEraseAvailable) != 0;
  if (Length == 0) return EFI_SUCCESS;
  UINT32 first = static_cast<UINT32>(Address);
  if (IsMemoryAddress && EFI_ERROR(TranslateToFlashAddress(Address, &first))) return EFI_INVALID_PARAMETER;
  if (!BiosRegionCacheFilled()) FillBiosRegionCache();
  if (!RangeFits(first, Length)) return EFI_INVALID_PARAMETER;

  UINTN address = Address;
  UINT32 remaining = Length;
  while (remaining != 0) {
    BOOLEAN large = s.Erase64k && (address & 0xFFFF) == 0 && remaining >= EraseBlock64k;
    UINT32 size = large ? EraseBlock64k : InterfaceBlockSize;
    UINT32 linear = static_cast<UINT32>(address);
    if (IsMemoryAddress && EFI_ERROR(TranslateToFlashAddress(address, &linear))) return EFI_INVALID_PARAMETER;
    if (!CompareFlash(address, nullptr, size, TRUE, IsMemoryAddress)) {
      BOOLEAN verified = FALSE;
      for (UINT32 attempt = 0; attempt < EraseAttempts && !verified; ++attempt) {
        RunCycle(linear, large ? spi::Erase64kCycle : spi::Erase4kCycle);
        WaitNotBusy();
        if (InCachedBiosRegion(linear)) InvalidateWindowCopy(linear, size, s.BiosBase, s.BiosLimit);
        verified = CompareFlash(address, nullptr, size, TRUE, IsMemoryAddress);
      }
      if (!verified) {
        if (!large) return EFI_DEVICE_ERROR;
        s.Erase64k = FALSE;
        continue;  // the same address again, in 4 KB blocks
      }
      MicroSecondDelay(10);
    }
    address += size;
    remaining -= size;
  }
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI EraseBlock(UINTN Address) { return !EFI_ERROR(Erase(Address, InterfaceBlockSize, TRUE)); }

}  // namespace bootselect
