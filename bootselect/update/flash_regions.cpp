// Flash regions, the descriptor, and the translation between memory
// addresses in the flash window and flash linear addresses.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

namespace {

// Decodes the controller's region registers into inclusive byte bounds, reads the descriptor
// region through them, and converts between memory addresses and flash linear addresses. The
// conversions rest on the BIOS bounds cached in Spi(), which TranslateToFlashAddress fills on
// first use. WindowAddress uses that cache without filling it, so callers check
// BiosRegionCacheFilled first. ReadDescriptor refreshes the controller base itself; the other
// register readers here use the base as last set.
constexpr UINT32 RegionUnitShift = 12;
constexpr UINT32 DescriptorRegion = 0;
constexpr UINT32 BiosRegion = 1;
constexpr UINT32 LowRegionCount = 12;

UINTN RegionRegister(UINT32 index) {
  if (index < LowRegionCount) {
    if (index == BiosRegion && (SpiRead32(spi::Control0) & spi::AltBiosRegionSelect) != 0) return spi::AltBiosRegion;
    return spi::RegionLow + 4 * static_cast<UINTN>(index);
  }
  return spi::RegionHigh + 4 * static_cast<UINTN>(index - LowRegionCount);
}

}  // namespace

// Register value 0x0FFF0300 gives base 0x300000 and inclusive limit 0xFFFFFF. On failure the
// outputs stay untouched.
EFI_STATUS GetRegionBounds(UINT32 Index, UINT32 *Base, UINT32 *Limit) {
  if (Index >= spi::RegionCount) return EFI_UNSUPPORTED;
  UINT32 value = SpiRead32(RegionRegister(Index));
  if (value == spi::RegionNotPresent) return EFI_UNSUPPORTED;
  *Base = (value & 0xFFFF) << RegionUnitShift;
  *Limit = ((value >> 16) << RegionUnitShift) | 0xFFF;
  return EFI_SUCCESS;
}

// The selector must be written first, since it picks the dword the data register then returns.
UINT32 ReadDescriptorDword(UINT32 Selector) {
  SpiWrite32(spi::DescriptorSelector, Selector);
  return SpiRead32(spi::DescriptorData);
}

BOOLEAN DescriptorValid() { return ReadDescriptorDword(0) == spi::DescriptorSignature; }

EFI_STATUS ReadDescriptor(UINT32 Offset, UINT32 Length, UINT8 *Buffer) {
  RefreshBase();
  UINT32 base = 0;
  UINT32 limit = 0;
  if (Buffer == nullptr || !DescriptorValid() || EFI_ERROR(GetRegionBounds(DescriptorRegion, &base, &limit))) {
    return EFI_INVALID_PARAMETER;
  }
  // In 64 bits: an offset near 4 GB must not wrap back into the region.
  if (static_cast<UINT64>(Offset) + Length > static_cast<UINT64>(limit) - base + 1) return EFI_INVALID_PARAMETER;
  UINT32 biosBase = 0;
  UINT32 biosLimit = 0;
  if (EFI_ERROR(GetRegionBounds(BiosRegion, &biosBase, &biosLimit))) return EFI_INVALID_PARAMETER;
  UINT32 remaining = Length;
  UINT32 done = 0;
  while (remaining != 0) {
    // ReadChunk returns the byte count as its status and lowers remaining by it, so one call may
    // cover only part.
    EFI_STATUS read = ReadChunk(base + Offset + done, Buffer + done, &remaining, FALSE);
    if (EFI_ERROR(read)) return read;
    done += static_cast<UINT32>(read);
  }
  return EFI_SUCCESS;
}

BOOLEAN BiosRegionCacheFilled() { return Spi().BiosLimit != 0; }

void FillBiosRegionCache() {
  SpiFlashState &s = Spi();
  UINT32 base = 0;
  UINT32 limit = 0;
  if (DescriptorValid() && !EFI_ERROR(GetRegionBounds(BiosRegion, &base, &limit))) {
    // The highest limit of any present region bounds translation, so addresses outside the BIOS
    // region can still translate.
    UINT32 highest = limit;
    for (UINT32 index = 0; index < spi::RegionCount; ++index) {
      UINT32 regionBase = 0;
      UINT32 regionLimit = 0;
      if (!DescriptorValid() || EFI_ERROR(GetRegionBounds(index, &regionBase, &regionLimit))) continue;
      if (regionLimit > highest) highest = regionLimit;
    }
    s.BiosBase = base;
    s.BiosLimit = limit;
    s.HighestLimit = highest;
    return;
  }
  // Without a usable descriptor, the whole part counts as the BIOS region.
  s.BiosBase = 0;
  s.BiosLimit = s.FlashSize - 1;
  s.HighestLimit = s.FlashSize - 1;
}

EFI_STATUS TranslateToFlashAddress(UINTN Address, UINT32 *Linear) {
  SpiFlashState &s = Spi();
  if (!BiosRegionCacheFilled()) FillBiosRegionCache();
  if (s.VirtualMode) Address += DefaultFlashWindowBase - gFlashPartOps.FlashWindowBase;
  // The top of the BIOS region sits at 0xFFFFFFFF.
  UINT32 linear = static_cast<UINT32>(Address + s.BiosLimit + 1);
  // With BiosLimit 0xFFFFFF, 0xFFFF0000 wraps to linear 0xFF0000, while 0xFE000000, below the
  // window, becomes 0xFF000000 and is refused.
  if (linear > s.HighestLimit) return EFI_INVALID_PARAMETER;
  *Linear = linear;
  return EFI_SUCCESS;
}

// Gives the physical address even in virtual mode.
UINTN WindowAddress(UINT32 Linear) { return 0xFFFFFFFFu - (Spi().BiosLimit - Linear); }

BOOLEAN WindowHolds(UINT32 Linear) {
  const SpiFlashState &s = Spi();
  if (Linear < s.BiosBase || Linear > s.BiosLimit) return FALSE;
  return s.BiosLimit - Linear < WindowSizeLimit;
}

BOOLEAN InCachedBiosRegion(UINT32 Linear) {
  return BiosRegionCacheFilled() && Linear >= Spi().BiosBase && Linear <= Spi().BiosLimit;
}

}  // namespace bootselect
