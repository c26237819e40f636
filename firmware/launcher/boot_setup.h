// Variables the launcher prepares before the boot flow runs: the allowed
// loaders' digests in "db", and boot options for the test loaders.
#pragma once

#include "firmware/launcher/launcher_state.h"

namespace firmware::launcher {

inline constexpr UINT16 kRefusedOptionNumber = 0x0100;
inline constexpr UINT16 kAllowedOptionNumber = 0x0101;
inline constexpr const CHAR16 *kShimPath = u"\\EFI\\debian\\shimx64.efi";

void ReportSecureBootVariable();
// "db" from the EFI_SIGNATURE_LIST data in \zyn\db.bin, read back to check
// the firmware kept it.
void WriteDb();
// "dbx" appended with \zyn\dbx.auth (KEK-signed) when the disk has one.
void AppendDbx();
// The platform "Setup" the firmware under test lacks, with the UEFI boot
// devices allowed (the built-in shell not: Secure Boot is on), so that
// bootselect's device filter keeps the test disk.
void WritePlatformSetup();
// Boot#### for the refused loader (or, on a disk with the distribution's
// ESP, its shim), then for the allowed one, at the front of "BootOrder".
void WriteBootOptions();

}  // namespace firmware::launcher
