// Keeps the processor's cached copy of the flash window in step with the
// flash: after a write or erase the window's lines still hold the old bytes
// until they are flushed.
#include "bootselect/update/spi_flash.h"
#include "hw/hw.h"

namespace bootselect {

namespace {

constexpr UINT32 CpuidFeatures = 1;
constexpr UINT32 ClflushSupported = 1u << 19;

}  // namespace

void InvalidateCacheRange(UINTN Address, UINTN Length) {
  hw::CpuidResult features = hw::Cpuid(CpuidFeatures);
  UINTN lineSize = static_cast<UINTN>((features.Ebx >> 8) & 0xFF) * 8;
  // A processor that reports no line size cannot be flushed line by line.
  if ((features.Edx & ClflushSupported) == 0 || lineSize == 0) {
    hw::WriteBackInvalidateCaches();
    return;
  }
  UINTN end = Address + Length;
  for (UINTN line = Address - Address % lineSize; line < end; line += lineSize) hw::FlushCacheLine(line);
}

void InvalidateWindowCopy(UINT32 Linear, UINT32 Length, UINT32 Base, UINT32 Limit) {
  if (Linear < Base || Linear > Limit) return;
  // Only the region's top 16 MB is in the window.
  if (Limit - Linear >= WindowSizeLimit) return;
  InvalidateCacheRange(0xFFFFFFFFu - (Limit - Linear), Length);
}

}  // namespace bootselect
