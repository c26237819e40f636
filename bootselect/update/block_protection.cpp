// Block write protection: the status-register bits each part uses to lock
// its blocks, cleared by a status-register write unless the controller has
// status writes disabled.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

namespace {

constexpr UINT8 DefaultMask = 0x1C;
constexpr UINT32 MB = 1024 * 1024;
constexpr INT16 AnyType = -1;

struct MaskRow {
  UINT8 Manufacturer;
  UINT8 Mask;
  INT16 Type;  // AnyType: every type of the manufacturer
  UINT32 MinimumSize;
};

// First row whose manufacturer, type and size hold wins; none: 0x1C.
constexpr MaskRow MaskRows[] = {
    {0x1F, 0x0C, AnyType, 0},    {0x20, 0x3C, 0x38, 0},       {0x20, 0x3C, 0x43, 0},       {0x20, 0x3C, 0x60, 0},
    {0x20, 0x3C, 0x70, 0},       {0x20, 0x3C, 0x50, 8 * MB},  {0x9D, 0x3C, 0x60, 0},       {0x9D, 0x3C, 0x70, 0},
    {0xC2, 0x3C, 0x24, 0},       {0xC2, 0x3C, 0x25, 0},       {0xC2, 0x3C, 0x28, 0},       {0xC2, 0x3C, 0x75, 0},
    {0xC2, 0x3C, 0x20, 4 * MB},  {0xC8, 0x7C, 0x40, 0},       {0xC8, 0x7C, 0x60, 0},       {0xC8, 0x7C, 0x67, 0},
    {0xEF, 0x3C, 0x40, 32 * MB}, {0xEF, 0x3C, 0x60, 32 * MB}, {0xEF, 0x3C, 0x70, 32 * MB}, {0xEF, 0x3C, 0x80, 32 * MB},
};

}  // namespace

UINT8 BlockProtectionMask(UINT32 JedecId, UINT32 FlashSize) {
  UINT8 manufacturer = static_cast<UINT8>(JedecId);
  UINT8 type = static_cast<UINT8>(JedecId >> 8);
  for (const MaskRow &row : MaskRows) {
    if (row.Manufacturer != manufacturer) continue;
    if (row.Type != AnyType && row.Type != type) continue;
    if (FlashSize < row.MinimumSize) continue;
    return row.Mask;
  }
  return DefaultMask;
}

void ClearBlockProtection(UINT32 FlashAddress) {
  UINT8 mask = BlockProtectionMask(Spi().JedecId, Spi().FlashSize);
  if ((ReadStatusRegister(FlashAddress) & mask) == 0) return;
  UINT8 unprotected = static_cast<UINT8>(ReadStatusRegister(FlashAddress) & ~mask);
  WaitCycleDone(TRUE, TRUE);
  SpiWrite8(spi::Data, unprotected);
  SpiWrite32(spi::Address, FlashAddress);
  if ((SpiRead16(spi::HwStatus) & spi::StatusWritesDisabled) != 0) return;
  SpiWrite16(spi::HwControl, spi::WriteStatusCycle);
  WaitCycleDone(TRUE, FALSE);
  WaitNotBusy();
}

}  // namespace bootselect
