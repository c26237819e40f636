// UCS-2 and ASCII string primitives with the limits every caller relies on.
#include "bootselect/core/shared_services.h"

namespace bootselect {

namespace {

// Reads no more than limit characters, so an unterminated buffer of that length is not overrun;
// the result is then limit itself. A null string counts as empty.
template <typename Char>
UINTN LengthLimit(const Char *string, UINTN limit) {
  if (string == nullptr) return 0;
  UINTN length = 0;
  while (length < limit && string[length] != 0) ++length;
  return length;
}

int HexValue(CHAR8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UINTN StrLengthLimit(const CHAR16 *String, UINTN Limit) { return LengthLimit(String, Limit); }

UINTN AsciiLengthLimit(const CHAR8 *String, UINTN Limit) { return LengthLimit(String, Limit); }

EFI_STATUS StrCopySafe(CHAR16 *Destination, UINTN DestinationMax, const CHAR16 *Source, UINTN Count) {
  if (Destination == nullptr || Source == nullptr || DestinationMax == 0) return EFI_INVALID_PARAMETER;
  if (DestinationMax > StringLimit || Count > StringLimit) return EFI_INVALID_PARAMETER;
  UINTN length = StrLengthLimit(Source, Count);
  // The terminator needs a place too: with DestinationMax 4, three characters fit and four give
  // EFI_BUFFER_TOO_SMALL.
  if (length + 1 > DestinationMax) return EFI_BUFFER_TOO_SMALL;
  auto destStart = reinterpret_cast<UINTN>(Destination);
  auto destEnd = destStart + DestinationMax * sizeof(CHAR16);
  auto sourceStart = reinterpret_cast<UINTN>(Source);
  auto sourceEnd = sourceStart + (length + 1) * sizeof(CHAR16);
  // Both ranges are half-open, so buffers that merely touch pass. The full destination capacity
  // counts, not just the part about to be written.
  if (sourceStart < destEnd && destStart < sourceEnd) return EFI_ACCESS_DENIED;
  common::CopyBytes(Destination, Source, length * sizeof(CHAR16));
  Destination[length] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS AsciiDecimalToUint64(const CHAR8 *String, UINT64 *Value) {
  if (String == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  // Scanning one character past the limit tells a string of exactly StringLimit characters from a
  // longer one.
  if (AsciiLengthLimit(String, StringLimit + 1) > StringLimit) return EFI_INVALID_PARAMETER;
  *Value = 0;
  const CHAR8 *c = String;
  while (*c == ' ' || *c == '\t') ++c;
  while (*c == '0') ++c;
  UINT64 result = 0;
  for (; *c >= '0' && *c <= '9'; ++c) {
    UINT64 digit = static_cast<UINT64>(*c - '0');
    // Tested before multiplying, because the product could wrap. For digit 5 the bound is
    // 1844674407370955161, so 18446744073709551615 still passes; for digit 6 the bound is one
    // lower and the value saturates.
    if (result > (~0ull - digit) / 10) {
      *Value = ~0ull;
      return EFI_UNSUPPORTED;
    }
    result = result * 10 + digit;
  }
  *Value = result;
  // Text after the last digit is ignored, and a string without digits yields 0 with success.
  return EFI_SUCCESS;
}

EFI_STATUS AsciiHexToBytes(const CHAR8 *String, UINT8 *Buffer, UINTN BufferSize) {
  if (String == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN length = AsciiLengthLimit(String, StringLimit + 1);
  if (length > StringLimit || (length & 1) != 0) return EFI_INVALID_PARAMETER;
  // All digits are checked before the first write, so a malformed string leaves Buffer untouched.
  for (UINTN i = 0; i < length; ++i) {
    if (HexValue(String[i]) < 0) return EFI_INVALID_PARAMETER;
  }
  if (BufferSize < length / 2) return EFI_BUFFER_TOO_SMALL;
  for (UINTN i = 0; i < length; i += 2) {
    // The first digit is the high half: "1aF0" gives 0x1A, then 0xF0.
    Buffer[i / 2] = static_cast<UINT8>((HexValue(String[i]) << 4) | HexValue(String[i + 1]));
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
