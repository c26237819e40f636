// Controller set-up after identification: component capabilities, the SST 26
// global unlock, block protection and the flash size the descriptor gives.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

namespace {

constexpr UINT8 GlobalBlockUnlockOpcode = 0x98;
constexpr UINT8 Menu7TypeMask = 0x3F;
constexpr UINT8 Menu7WriteWithoutAddress = 0x40;
constexpr UINT32 DensityUnit = 512 * 1024;

}  // namespace

void GlobalUnlockSst26() {
  if (!Spi().Sst26Unlock) return;
  UINT8 savedOpcode = SpiRead8(spi::OpcodeMenu7);
  UINT8 savedTypes = SpiRead8(spi::OpcodeTypesHigh);
  SpiWrite8(spi::OpcodeMenu7, GlobalBlockUnlockOpcode);
  // A locked menu keeps its entries: nothing can be sent.
  if (SpiRead8(spi::OpcodeMenu7) != GlobalBlockUnlockOpcode) return;
  SpiWrite8(spi::OpcodeTypesHigh, static_cast<UINT8>((savedTypes & Menu7TypeMask) | Menu7WriteWithoutAddress));
  SpiWrite16(spi::SwControl, spi::SwGoMenu7);
  WaitCycleDone(FALSE, TRUE);
  SpiWrite8(spi::OpcodeMenu7, savedOpcode);
  SpiWrite8(spi::OpcodeTypesHigh, savedTypes);
}

void GetFlashSizeFromDescriptor() {
  if (!DescriptorValid()) return;
  UINT32 components = ((ReadDescriptorDword(spi::MapSelector) >> 8) & 3) + 1;
  UINT32 densities = ReadDescriptorDword(spi::ComponentSelector);
  UINT32 total = 0;
  for (UINT32 i = 0; i < components; ++i) total += DensityUnit << ((densities >> (4 * i)) & 7);
  Spi().FlashSize = total;
}

void InitSpiController(FlashPartDescriptor *Descriptor) {
  RefreshBase();
  if (EFI_ERROR(ProgramVsccFromDescriptor())) ProgramVsccFromSfdp(Descriptor);
  GlobalUnlockSst26();
  ClearBlockProtection(0);
  GetFlashSizeFromDescriptor();
}

}  // namespace bootselect
