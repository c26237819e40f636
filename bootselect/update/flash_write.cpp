// Programming by hardware cycles, one chunk per call: at most 64 bytes,
// never across a 256-byte page (the part would wrap within the page), one
// byte at a time on byte-programmed parts; verified by reading it back.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

namespace {

constexpr UINT32 WriteAttempts = 3;
constexpr UINT32 DataStoreTries = 300;
constexpr UINT32 PageSize = 256;

BOOLEAN AllErased(const UINT8 *data, UINT32 n) {
  for (UINT32 i = 0; i < n; ++i)
    if (data[i] != 0xFF) return FALSE;
  return TRUE;
}

UINT32 ChunkSize(UINTN address, UINT32 length) {
  if (gFlashPartOps.ProgramUnit == 1) return 1;
  UINT32 n = length < spi::DataSize ? length : spi::DataSize;
  if ((address & 1) != 0) return 1;
  UINT32 toPageEnd = PageSize - static_cast<UINT32>(address & (PageSize - 1));
  return n < toPageEnd ? n : toPageEnd;
}

}  // namespace

BOOLEAN EFIAPI WriteChunk(UINTN Address, UINT8 *Data, UINT32 *Length, BOOLEAN IsMemoryAddress) {
  if (Data == nullptr || Length == nullptr) return FALSE;
  RefreshBase();
  // Nothing to write; a byte-programmed part would otherwise take one byte
  // past the caller's data and wrap the length.
  if (*Length == 0) return TRUE;
  UINT32 n = ChunkSize(Address, *Length);
  for (UINT32 attempt = 0; attempt < WriteAttempts; ++attempt) {
    if (AllErased(Data, n)) {
      *Length -= n;
      return TRUE;
    }
    // A byte that does not stick in the data buffer is sent anyway; the
    // read-back catches it.
    for (UINT32 i = 0; i < n; ++i) {
      for (UINT32 tries = 0; tries < DataStoreTries; ++tries) {
        SpiWrite8(spi::Data + i, Data[i]);
        if (SpiRead8(spi::Data + i) == Data[i]) break;
      }
    }
    WaitCycleDone(TRUE, TRUE);
    UINT32 linear = static_cast<UINT32>(Address);
    if (IsMemoryAddress && EFI_ERROR(TranslateToFlashAddress(Address, &linear))) return FALSE;
    SpiWrite32(spi::Address, linear);
    SpiWrite16(spi::HwControl, spi::WriteCycle(n));
    WaitCycleDone(TRUE, FALSE);
    WaitNotBusy();
    if (InCachedBiosRegion(linear)) InvalidateWindowCopy(linear, n, Spi().BiosBase, Spi().BiosLimit);
    if (CompareFlash(Address, Data, n, TRUE, IsMemoryAddress)) {
      *Length -= n;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace bootselect
