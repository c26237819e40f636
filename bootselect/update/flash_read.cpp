// Reads of the flash: from the memory window where it decodes the address,
// otherwise by hardware read cycles; and the comparison every write and
// erase is verified with.
#include "bootselect/update/spi_flash.h"
#include "hw/hw.h"

namespace bootselect {

namespace {

constexpr UINT32 PageSize = 256;
constexpr UINT32 MemoryChunk = 64;

// Whether a memory address lies in the part of the window that decodes the
// BIOS region: the region's top 16 MB at most.
BOOLEAN InDecodedWindow(UINTN Address) {
  const SpiFlashState &s = Spi();
  UINT32 span = s.BiosLimit - s.BiosBase;
  if (span > WindowSizeLimit) span = WindowSizeLimit;
  return Address >= 0x100000000ull - span && Address <= 0xFFFFFFFFull;
}

}  // namespace

EFI_STATUS EFIAPI ReadChunk(UINTN Address, UINT8 *Buffer, UINT32 *Length, BOOLEAN IsMemoryAddress) {
  if (Buffer == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  RefreshBase();
  UINT32 linear = static_cast<UINT32>(Address);
  if (IsMemoryAddress) {
    EFI_STATUS status = TranslateToFlashAddress(Address, &linear);
    if (EFI_ERROR(status)) return status;
  }
  // A cycle never crosses a 256-byte boundary; chunks of 8 or more bytes
  // are cut to a multiple of 8 so the data buffer can be read by dwords.
  UINT32 n = PageSize - (linear & (PageSize - 1));
  if (n > spi::DataSize) {
    n = spi::DataSize;
  } else if (n >= 8) {
    n &= ~7u;
  }
  if (n > *Length) n = *Length;
  if (n == 0) return 0;

  if (BiosRegionCacheFilled() && WindowHolds(linear) && !TopSwapActive()) {
    UINTN window = WindowAddress(linear);
    for (UINT32 i = 0; i < n; ++i) Buffer[i] = hw::MmioRead8(window + i);
  } else {
    RunCycle(linear, spi::ReadCycle(n));
    if (n % 8 != 0) {
      for (UINT32 i = 0; i < n; ++i) Buffer[i] = SpiRead8(spi::Data + i);
    } else {
      for (UINT32 i = 0; i < n; i += 4) {
        UINT32 dword = SpiRead32(spi::Data + i);
        common::CopyBytes(Buffer + i, &dword, sizeof(dword));
      }
    }
  }
  *Length -= n;
  return n;
}

BOOLEAN CompareFlash(UINTN Address, const UINT8 *Expected, UINT32 Length, BOOLEAN UseHardware,
                     BOOLEAN IsMemoryAddress) {
  UINT8 chunk[spi::DataSize];
  UINT32 offset = 0;
  while (offset < Length) {
    common::ZeroBytes(chunk, sizeof(chunk));
    UINTN at = Address + offset;
    UINT32 n = 0;
    if (!UseHardware) {
      n = Length - offset < MemoryChunk ? Length - offset : MemoryChunk;
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the flash is read where it is mapped
      common::CopyBytes(chunk, reinterpret_cast<const UINT8 *>(at), n);
    } else if (IsMemoryAddress && BiosRegionCacheFilled() && !Spi().VirtualMode && !TopSwapActive() &&
               InDecodedWindow(at)) {
      n = Length - offset < MemoryChunk ? Length - offset : MemoryChunk;
      // Never read past the top of the window.
      if (static_cast<UINT64>(at) + n > 0x100000000ull) n = static_cast<UINT32>(0x100000000ull - at);
      for (UINT32 i = 0; i < n; ++i) chunk[i] = hw::MmioRead8(at + i);
    } else {
      UINT32 remaining = Length - offset;
      EFI_STATUS read = ReadChunk(at, chunk, &remaining, IsMemoryAddress);
      if (EFI_ERROR(read) || read == 0) return FALSE;
      n = static_cast<UINT32>(read);
    }
    for (UINT32 i = 0; i < n; ++i) {
      UINT8 expected = Expected != nullptr ? Expected[offset + i] : 0xFF;
      if (chunk[i] != expected) return FALSE;
    }
    offset += n;
  }
  return TRUE;
}

}  // namespace bootselect
