// The freestanding signature service (common/crypto) as a simulated firmware
// driver: what `--crypto firmware` dispatches instead of the OpenSSL one.
#pragma once

#include "uefi/tables.h"

namespace sim {

// Installs a fresh instance on a new handle; the instance lives until the
// next entry.
EFI_STATUS EFIAPI FirmwareSignatureServiceEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

}  // namespace sim
