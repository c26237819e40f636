// The formatted print engine both drivers carry: format strings with UEFI
// directives into UCS-2 or ASCII text, or only count the text.
//
// Arguments follow the UEFI variadic convention (VA_LIST of uefi/base.h, the
// Microsoft x64 list on x86-64). Every argument occupies one 64-bit slot, so
// callers pass:
//   %d %u %x %X (no l)   an int / UINT32
//   %ld %lu %lx %lX      a 64-bit value (UINT64, INT64, UINTN)
//   %p                   a pointer
//   *  (width/precision) a 64-bit value (UINTN), never a plain int
//   %s %S / %a           a CHAR16 * / a CHAR8 *
//   %c                   a CHAR16 passed as an integer
//   %g / %t              an EFI_GUID * / an EFI_TIME *
//   %r                   an EFI_STATUS
//
// Nothing here allocates: FormatToBuffer writes into the caller's buffer, so
// it lives in common and each driver uses it as it is.
#pragma once

#include "uefi/base.h"

namespace common {

// Engine options; the callers use 0x140, 0x2140 and 0.
inline constexpr UINTN PRINT_OUTPUT_UNICODE = 0x40;
inline constexpr UINTN PRINT_FORMAT_UNICODE = 0x100;
inline constexpr UINTN PRINT_COUNT_ONLY = 0x2000;

// Largest buffer (in characters) and format string the engine accepts.
inline constexpr UINTN PRINT_MAX_CHARACTERS = 1000000;

// Formats `Format` (CHAR16 * with PRINT_FORMAT_UNICODE, else CHAR8 *) into
// `Buffer` (CHAR16 * with PRINT_OUTPUT_UNICODE, else CHAR8 *). `BufferSize`
// counts output characters including the NUL. Returns the characters written
// without the NUL, or with PRINT_COUNT_ONLY the length of the complete text
// (then nothing is written and the buffer may be NULL with size 0). Text that
// does not fit is dropped; the output is always NUL-terminated. A rejected call
// (NULL format, NULL buffer, over-long buffer or format) returns 0.
UINTN PrintEngine(VOID *Buffer, UINTN BufferSize, UINTN Options, const VOID *Format, VA_LIST Arguments);

// The engine with explicit options; `BufferSize` in characters.
UINTN EFIAPI PrintWithOptions(VOID *Buffer, UINTN BufferSize, UINTN Options, const VOID *Format, ...);

// UCS-2 format into a UCS-2 buffer of `BufferSizeInBytes` bytes, the form the
// variable-name builders use ("Boot%04X" into a 30-byte buffer).
UINTN EFIAPI FormatToBuffer(CHAR16 *Buffer, UINTN BufferSizeInBytes, const CHAR16 *Format, ...);
UINTN FormatToBufferV(CHAR16 *Buffer, UINTN BufferSizeInBytes, const CHAR16 *Format, VA_LIST Arguments);

}  // namespace common
