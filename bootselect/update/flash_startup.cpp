// Start-up work of the flash update: SPI flash access and the identification
// of the flash part, run by the start-up steps in their place.
#include "bootselect/core/startup.h"

namespace bootselect {

// Prepares access to the SPI flash controller and the flash window.
void SpiFlashAccessStartup() {}

// Identifies the flash part and sets the controller up for it.
void IdentifyFlashPart() {}

}  // namespace bootselect
