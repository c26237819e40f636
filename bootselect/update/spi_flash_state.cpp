// The layer's state record and the part operations table with its power-on
// data fields.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

namespace {

// The entries bind to the fields of FlashPartOps by position, so their order must follow that
// struct's declaration. Being constant, this copy keeps its values whatever happens to the live
// table.
constexpr FlashPartOps PartOpsAtPowerOn = {ReadChunk,
                                           EraseBlock,
                                           Erase,
                                           WriteChunk,
                                           Unprotect,
                                           RefreshControllerBase,
                                           TryAcquire,
                                           Release,
                                           GetEraseBlockSizes,
                                           VirtualAddressChange,
                                           1,
                                           InterfaceBlockSize,
                                           nullptr,
                                           SpiDefaultControllerBase,
                                           DefaultFlashWindowBase};

}  // namespace

SpiFlashState gSpiFlash;
FlashPartOps gFlashPartOps = PartOpsAtPowerOn;

// Returns both globals to their starting values. Clearing comes first because it covers the whole
// record; the two fields set after it are the ones whose defaults are set explicitly, and an
// earlier assignment would be wiped.
void ResetSpiFlashState() {
  common::ZeroBytes(&gSpiFlash, sizeof(gSpiFlash));
  gSpiFlash.Erase64k = TRUE;
  gSpiFlash.FlashSize = DefaultFlashSize;
  // Drops any entry replaced since power-on.
  gFlashPartOps = PartOpsAtPowerOn;
}

}  // namespace bootselect
