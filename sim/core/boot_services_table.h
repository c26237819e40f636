#pragma once

#include "uefi/uefi.h"

namespace sim {

// Fills the table with the platform's entries and its header (CRC included).
void FillBootServices(EFI_BOOT_SERVICES &table);
// Recomputes a table header's CRC32 over HeaderSize bytes.
void UpdateTableCrc(EFI_TABLE_HEADER *header);

}  // namespace sim
