// bootselect's compact ASCII formatter, with symbolic EFI status names. It
// knows fewer directives than the print engine: %% and %[0][width|*][l]type
// with the types s a S c g G r d i x X p; a width pads numbers only.
// Arguments follow the UEFI variadic convention (see common/print.h); a `*`
// width is a 32-bit int here.
#pragma once

#include "uefi/uefi.h"

namespace bootselect {

// BufferSize in bytes including the NUL. Returns the characters written
// without the NUL; stops when one byte is left.
UINTN EFIAPI CompactPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN CompactPrintV(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, VA_LIST Arguments);
// No limit: the caller's buffer must hold the whole text.
UINTN EFIAPI CompactPrintUnbounded(CHAR8 *Buffer, const CHAR8 *Format, ...);

// "EFI_NOT_FOUND" and the like; "" for an error code 0; NULL when the status
// has no name.
const CHAR8 *StatusCodeName(EFI_STATUS Status);

}  // namespace bootselect
