// Variables the launcher prepares before the boot flow runs: the allowed
// loaders' digests in "db", and boot options for the test loaders.
#pragma once

#include "firmware/launcher/launcher_state.h"

namespace firmware::launcher {

inline constexpr UINT16 kRefusedOptionNumber = 0x0100;
inline constexpr UINT16 kAllowedOptionNumber = 0x0101;

void ReportSecureBootVariable();
// "db" from the EFI_SIGNATURE_LIST data in \zyn\db.bin, read back to check
// the firmware kept it.
void WriteDb();
// Boot#### for the refused loader, then for the allowed one, at the front of
// "BootOrder".
void WriteBootOptions();

}  // namespace firmware::launcher
