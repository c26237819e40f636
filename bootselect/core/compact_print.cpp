/*
 * Formats printf-style text into a buffer the caller owns, without allocating. The public entry
 * points all lead to one formatter, which walks the format string, takes arguments as the
 * specifiers ask for them and sends each character through a small bounded writer. Once the room
 * is used up, further characters are dropped and the text is cut short without an error. The
 * result is the number of characters written, not counting the closing NUL; a null buffer, null
 * format or zero size gives 0 and leaves the buffer untouched.
 */
#include "bootselect/core/compact_print.h"

#include "common/memory_ops.h"
#include "zynboot/status_names.h"

namespace bootselect {
namespace {

// Serves both as the size that stands for no limit and as the ceiling for a parsed field width.
constexpr UINTN kUnbounded = ~static_cast<UINTN>(0);

// Writes into the caller's buffer, keeping the last byte for the NUL.
struct CompactOutput {
  CHAR8 *buffer;
  UINTN room;  // characters that may still be written
  // written plus room stays equal to the starting room, so buffer[written] is still inside the
  // buffer when room reaches 0.
  UINTN written;

  bool Full() const { return room == 0; }
  void Put(CHAR8 c) {
    if (room == 0) return;
    buffer[written++] = c;
    --room;
  }
  void PutString(const CHAR8 *s) {
    if (s == nullptr) s = "<null string>";
    while (*s != 0 && room != 0) Put(*s++);
  }
  // Keeps the low byte of each character: 0x0141 comes out as 0x41, 'A'.
  void PutWide(const CHAR16 *s) {
    if (s == nullptr) {
      PutString(nullptr);
      return;
    }
    while (*s != 0 && room != 0) Put(static_cast<CHAR8>(*s++ & 0xFF));
  }
};

// A number in the radix, padded on the left up to the width.
void PutNumber(CompactOutput &out, UINT64 magnitude, bool negative, UINT32 radix, bool upper, UINTN width,
               bool zeroPad) {
  const char *digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Twenty digits hold the largest UINT64 in decimal, 18446744073709551615. A radix below 10 would
  // need a larger array.
  char digits[20];
  UINTN count = 0;
  // Digits are collected lowest first and written out backwards. The body runs at least once, so 0
  // prints as "0".
  do {
    digits[count++] = digitSet[magnitude % radix];
    magnitude /= radix;
  } while (magnitude != 0);
  // The sign counts towards the width: -42 at width 6 has length 3 and gets three pad characters,
  // giving "-00042" or "   -42".
  const UINTN length = count + (negative ? 1 : 0);
  // Zero padding goes after the sign, blanks before it.
  if (negative && zeroPad) out.Put('-');
  // Testing Full() ends the loop early when a huge width meets a small buffer.
  for (UINTN i = length; i < width && !out.Full(); ++i) out.Put(zeroPad ? '0' : ' ');
  if (negative && !zeroPad) out.Put('-');
  while (count > 0) out.Put(digits[--count]);
}

void PutGuid(CompactOutput &out, const EFI_GUID *guidPointer, bool upper) {
  if (guidPointer == nullptr) {
    out.PutString("<null guid>");
    return;
  }
  EFI_GUID g;
  // Working on a local copy means the caller's GUID need not be aligned.
  common::CopyBytes(&g, guidPointer, sizeof(g));
  PutNumber(out, g.Data1, false, 16, upper, 8, true);
  out.Put('-');
  PutNumber(out, g.Data2, false, 16, upper, 4, true);
  out.Put('-');
  PutNumber(out, g.Data3, false, 16, upper, 4, true);
  out.Put('-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) out.Put('-');
    PutNumber(out, g.Data4[i], false, 16, upper, 2, true);
  }
}

// Room excludes the NUL, so Buffer must hold Room + 1 characters. The loop stops when the room is
// gone, leaving later arguments unread.
UINTN Format(CHAR8 *Buffer, UINTN Room, const CHAR8 *Format, VA_LIST *argumentList) {
  VA_LIST &args = *argumentList;
  CompactOutput out{Buffer, Room, 0};
  const CHAR8 *f = Format;
  while (*f != 0 && !out.Full()) {
    if (*f != '%') {
      out.Put(*f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      out.Put('%');
      ++f;
      continue;
    }
    bool zeroPad = false;
    bool wide64 = false;
    UINTN width = 0;
    if (*f == '0') {
      zeroPad = true;
      ++f;
    }
    if (*f == '*') {
      // A negative width argument counts as 0; there is no left alignment.
      const INT32 w = VA_ARG(args, INT32);
      width = w > 0 ? static_cast<UINTN>(w) : 0;
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') {
        const UINTN digit = static_cast<UINTN>(*f - '0');
        // Clamps instead of wrapping when another digit would overflow the width.
        width = width > (kUnbounded - digit) / 10 ? kUnbounded : width * 10 + digit;
        ++f;
      }
    }
    // A single l is accepted. In "%lld" the second l becomes the type, so "ld" is printed as text
    // and no argument is taken.
    if (*f == 'l') {
      wide64 = true;
      ++f;
    }
    const CHAR8 type = *f;
    // A format that ends inside a specifier prints nothing for it.
    if (type == 0) break;
    ++f;
    switch (type) {
      // Width and zero padding apply only to the d, i, x, X and p types; "%8s" prints the string
      // unpadded.
      case 's':
      case 'a':
        out.PutString(VA_ARG(args, const CHAR8 *));
        break;
      case 'S':
        out.PutWide(VA_ARG(args, const CHAR16 *));
        break;
      case 'c':
        out.Put(static_cast<CHAR8>(VA_ARG(args, INT32) & 0xFF));
        break;
      case 'g':
      case 'G':
        PutGuid(out, VA_ARG(args, const EFI_GUID *), type == 'G');
        break;
      case 'r': {
        const EFI_STATUS status = VA_ARG(args, UINT64);
        const CHAR8 *name = StatusCodeName(status);
        if (name != nullptr) {
          out.PutString(name);
        } else {
          out.PutString("Status Code(");
          // Only the low 32 bits are shown, so the error bit at the top of a 64-bit status does
          // not appear: an unnamed 0x8000000000000155 prints as "Status Code(155)".
          PutNumber(out, static_cast<UINT32>(status), false, 16, true, 0, false);
          out.Put(')');
        }
        break;
      }
      case 'd':
      case 'i': {
        const INT64 value = wide64 ? static_cast<INT64>(VA_ARG(args, UINT64)) : VA_ARG(args, INT32);
        const bool negative = value < 0;
        // Negating in unsigned arithmetic gives the right magnitude even for the smallest INT64,
        // whose signed negation would overflow.
        PutNumber(out, negative ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value), negative, 10, true,
                  width, zeroPad);
        break;
      }
      case 'x':
      case 'X': {
        // Without l the value is 32 bits; a negative one prints unsigned.
        const UINT64 value = wide64 ? VA_ARG(args, UINT64) : VA_ARG(args, UINT32);
        PutNumber(out, value, false, 16, type == 'X', width, zeroPad);
        break;
      }
      case 'p':
        PutNumber(out, reinterpret_cast<UINTN>(VA_ARG(args, const VOID *)), false, 16, true, width, zeroPad);
        break;
      default:
        out.Put(type);  // copied as text, no argument consumed
        break;
    }
  }
  Buffer[out.written] = 0;
  return out.written;
}

}  // namespace

const CHAR8 *StatusCodeName(EFI_STATUS Status) { return EfiStatusName(Status); }

UINTN CompactPrintV(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, VA_LIST Arguments) {
  if (Buffer == nullptr || Format == nullptr || BufferSize == 0) return 0;
  // One byte is held back for the NUL, so a BufferSize of 1 yields an empty string. The qualified
  // name is needed because the Format parameter hides the function.
  return bootselect::Format(Buffer, BufferSize - 1, Format, &Arguments);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): a UEFI formatter; callers pass C variadic arguments by ABI
UINTN EFIAPI CompactPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  VA_LIST args;
  VA_START(args, Format);
  const UINTN n = CompactPrintV(Buffer, BufferSize, Format, args);
  VA_END(args);
  return n;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): a UEFI formatter; callers pass C variadic arguments by ABI
UINTN EFIAPI CompactPrintUnbounded(CHAR8 *Buffer, const CHAR8 *Format, ...) {
  VA_LIST args;
  VA_START(args, Format);
  // Nothing is cut off here, so the caller must provide room for the whole text and its NUL.
  const UINTN n = CompactPrintV(Buffer, kUnbounded, Format, args);
  VA_END(args);
  return n;
}

}  // namespace bootselect
