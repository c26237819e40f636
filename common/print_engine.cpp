// The formatted print engine. One pass over the format: plain characters are
// copied (with the line-end translations), each directive reads its argument
// and emits a number or a string through one output sink, which either writes
// into the caller's buffer (stopping one slot before its end) or only counts.
#include "common/memory_ops.h"
#include "common/print.h"
#include "common/print_status_text.h"
#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/time.h"

namespace common {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
constexpr UINTN kUintnMax = ~static_cast<UINTN>(0);

// Scratch size for GUID, time and status text (a GUID needs 36 + NUL).
constexpr UINTN kScratchCharacters = 38;

constexpr UINTN SaturatingAdd(UINTN a, UINTN b) { return a > kUintnMax - b ? kUintnMax : a + b; }

// Where the produced characters go. In counting mode nothing is stored and
// padding is added arithmetically, so a huge width costs no time.
struct OutputSink {
  VOID *buffer;
  bool unicode;
  bool countOnly;
  UINTN written;  // characters stored (writing) or counted (counting)
  UINTN limit;    // characters that may be stored before the NUL slot

  bool Full() const { return !countOnly && written >= limit; }

  void Put(UINT16 c) {
    if (countOnly) {
      written = SaturatingAdd(written, 1);
      return;
    }
    if (written >= limit) return;
    if (unicode)
      static_cast<CHAR16 *>(buffer)[written] = static_cast<CHAR16>(c);
    else
      static_cast<CHAR8 *>(buffer)[written] = static_cast<CHAR8>(c & 0xFF);
    ++written;
  }

  void Repeat(UINT16 c, UINTN n) {
    if (countOnly) {
      written = SaturatingAdd(written, n);
      return;
    }
    while (n-- > 0 && written < limit) Put(c);
  }

  void Terminate() {
    if (countOnly) return;
    if (unicode)
      static_cast<CHAR16 *>(buffer)[written] = 0;
    else
      static_cast<CHAR8 *>(buffer)[written] = 0;
  }
};

// A string argument: 8-bit or UCS-2 characters.
struct TextArgument {
  const VOID *chars;
  bool wide;

  UINT16 At(UINTN i) const {
    return wide ? static_cast<UINT16>(static_cast<const CHAR16 *>(chars)[i])
                : static_cast<UINT16>(static_cast<UINT8>(static_cast<const CHAR8 *>(chars)[i]));
  }
  // Characters before the NUL, at most `limit`.
  UINTN Length(UINTN limit) const {
    UINTN n = 0;
    while (n < limit && At(n) != 0) ++n;
    return n;
  }
};

// The elements of one directive, collected before its type character.
struct Directive {
  bool leftJustify;
  bool plusSign;
  bool blankSign;
  bool commaGroups;
  bool zeroPad;
  bool wide64;
  bool widthGiven;
  bool precisionGiven;
  UINTN width;
  UINTN precision;
};

void EmitString(OutputSink &out, const Directive &d, TextArgument text, bool stringType) {
  // s, S and a default to precision 0, the other kinds to 1 (so %c of a NUL
  // character still occupies one blank).
  const UINTN precision = d.precisionGiven ? d.precision : (stringType ? 0 : 1);
  const UINTN length = text.Length(d.precisionGiven ? d.precision : kUintnMax);
  const UINTN field = precision > length ? precision : length;
  if (!d.leftJustify && d.width > field) out.Repeat(' ', d.width - field);
  out.Repeat(' ', field - length);
  for (UINTN i = 0; i < length && !out.Full(); ++i) out.Put(text.At(i));
  if (d.leftJustify && d.width > field) out.Repeat(' ', d.width - field);
}

void EmitNumber(OutputSink &out, Directive d, UINT64 magnitude, bool negative, UINT32 radix) {
  char sign = 0;
  if (negative)
    sign = '-';
  else if (d.plusSign)
    sign = '+';
  else if (d.blankSign)
    sign = ' ';

  const bool decimal = radix == 10;
  const bool groups = d.commaGroups && decimal;
  UINTN precision = d.precisionGiven ? d.precision : 1;
  if (groups) {
    d.zeroPad = false;
    precision = 1;
  }

  char digits[20];  // 2^64 has 20 decimal digits
  UINTN count = 0;
  if (!(magnitude == 0 && precision == 0)) {
    do {
      digits[count++] = kDigits[magnitude % radix];
      magnitude /= radix;
    } while (magnitude != 0);
  }

  UINTN length = count + (groups && count > 0 ? (count - 1) / 3 : 0);
  if (sign != 0) {
    ++length;
    precision = SaturatingAdd(precision, 1);
  }
  if (d.zeroPad && d.widthGiven && !d.leftJustify && !d.precisionGiven) precision = d.width;
  const UINTN field = precision > length ? precision : length;

  if (!d.leftJustify && d.width > field) out.Repeat(' ', d.width - field);
  if (sign != 0) out.Put(static_cast<UINT16>(sign));
  out.Repeat('0', field - length);
  for (UINTN i = count; i > 0 && !out.Full(); --i) {
    out.Put(static_cast<UINT16>(digits[i - 1]));
    if (groups && i > 1 && (i - 1) % 3 == 0) out.Put(',');
  }
  if (d.leftJustify && d.width > field) out.Repeat(' ', d.width - field);
}

// GUID, time and status values go through the engine itself, in ASCII.
void RenderGuid(char *scratch, const EFI_GUID *guidPointer) {
  EFI_GUID g;
  CopyBytes(&g, guidPointer, sizeof(g));  // the GUID may sit unaligned in a node
  PrintWithOptions(scratch, kScratchCharacters, 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                   static_cast<UINT32>(g.Data2), static_cast<UINT32>(g.Data3), static_cast<UINT32>(g.Data4[0]),
                   static_cast<UINT32>(g.Data4[1]), static_cast<UINT32>(g.Data4[2]), static_cast<UINT32>(g.Data4[3]),
                   static_cast<UINT32>(g.Data4[4]), static_cast<UINT32>(g.Data4[5]), static_cast<UINT32>(g.Data4[6]),
                   static_cast<UINT32>(g.Data4[7]));
}

void RenderTime(char *scratch, const EFI_TIME *timePointer) {
  EFI_TIME t;
  CopyBytes(&t, timePointer, sizeof(t));
  PrintWithOptions(scratch, kScratchCharacters, 0, "%02d/%02d/%04d  %02d:%02d", static_cast<UINT32>(t.Month),
                   static_cast<UINT32>(t.Day), static_cast<UINT32>(t.Year), static_cast<UINT32>(t.Hour),
                   static_cast<UINT32>(t.Minute));
}

const char *RenderStatus(char *scratch, EFI_STATUS status) {
  const char *text = StatusText(status);
  if (text != nullptr) return text;
  PrintWithOptions(scratch, kScratchCharacters, 0, "%08X", static_cast<UINT32>(status));
  return scratch;
}

template <typename FormatChar>
UINT16 FormatAt(const FormatChar *format, UINTN index) {
  if constexpr (sizeof(FormatChar) == 1)
    return static_cast<UINT8>(format[index]);
  else
    return static_cast<UINT16>(format[index]);
}

// Reads a decimal number starting at `*index`, saturating instead of wrapping.
template <typename FormatChar>
UINTN ReadDecimal(const FormatChar *format, UINTN &index) {
  UINTN value = 0;
  for (;;) {
    const UINT16 c = FormatAt(format, index);
    if (c < '0' || c > '9') break;
    const UINTN digit = c - '0';
    value = value > (kUintnMax - digit) / 10 ? kUintnMax : value * 10 + digit;
    ++index;
  }
  return value;
}

template <typename FormatChar>
void Run(OutputSink &out, const FormatChar *format, VA_LIST *argumentList) {
  VA_LIST &args = *argumentList;
  UINTN i = 0;
  while (!out.Full()) {
    UINT16 c = FormatAt(format, i);
    if (c == 0) return;
    if (c != '%') {
      if (c == '\n') {
        out.Put('\r');
        out.Put('\n');
        if (FormatAt(format, i + 1) == '\r') ++i;
      } else if (c == '\r') {
        out.Put('\r');
        if (FormatAt(format, i + 1) == '\n') {
          out.Put('\n');
          ++i;
        }
      } else {
        out.Put(c);
      }
      ++i;
      continue;
    }

    Directive d{};
    ++i;
    for (;;) {
      c = FormatAt(format, i);
      if (c == 0) return;  // the format ended inside a directive
      bool element = true;
      switch (c) {
        case '-':
          d.leftJustify = true;
          break;
        case '+':
          d.plusSign = true;
          break;
        case ' ':
          d.blankSign = true;
          break;
        case ',':
          d.commaGroups = true;
          break;
        case 'l':
        case 'L':
          d.wide64 = true;
          break;
        case '.':
          d.precisionGiven = true;
          d.precision = 0;
          break;
        case '*': {
          const UINTN value = VA_ARG(args, UINT64);
          if (d.precisionGiven) {
            d.precision = value;
          } else {
            d.width = value;
            d.widthGiven = true;
          }
          break;
        }
        default:
          if (c == '0' && !d.precisionGiven) {
            d.zeroPad = true;
          } else if (c >= '0' && c <= '9') {
            const UINTN value = ReadDecimal(format, i);
            if (d.precisionGiven) {
              d.precision = value;
            } else {
              d.width = value;
              d.widthGiven = true;
            }
            continue;  // ReadDecimal already moved past the digits
          } else {
            element = false;
          }
          break;
      }
      if (!element) break;
      ++i;
    }

    // c is the type character.
    ++i;
    char scratch[kScratchCharacters];
    switch (c) {
      case 'd': {
        const INT64 value = d.wide64 ? static_cast<INT64>(VA_ARG(args, UINT64)) : VA_ARG(args, INT32);
        const bool negative = value < 0;
        const UINT64 magnitude = negative ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value);
        EmitNumber(out, d, magnitude, negative, 10);
        break;
      }
      case 'u': {
        const UINT64 value = d.wide64 ? VA_ARG(args, UINT64) : VA_ARG(args, UINT32);
        d.plusSign = false;
        EmitNumber(out, d, value, false, 10);
        break;
      }
      case 'x':
      case 'X': {
        const UINT64 value = d.wide64 ? VA_ARG(args, UINT64) : VA_ARG(args, UINT32);
        if (c == 'X') d.zeroPad = true;
        EmitNumber(out, d, value, false, 16);
        break;
      }
      case 'p': {
        const UINT64 value = reinterpret_cast<UINTN>(VA_ARG(args, const VOID *));
        d.zeroPad = true;
        d.plusSign = false;
        d.blankSign = false;
        EmitNumber(out, d, value, false, 16);
        break;
      }
      case 's':
      case 'S': {
        const CHAR16 *s = VA_ARG(args, const CHAR16 *);
        if (s == nullptr)
          EmitString(out, d, {"<null string>", false}, true);
        else
          EmitString(out, d, {s, true}, true);
        break;
      }
      case 'a': {
        const CHAR8 *s = VA_ARG(args, const CHAR8 *);
        EmitString(out, d, {s == nullptr ? "<null string>" : s, false}, true);
        break;
      }
      case 'c': {
        const CHAR16 one[2] = {static_cast<CHAR16>(VA_ARG(args, UINT32) & 0xFFFF), 0};
        EmitString(out, d, {one, true}, false);
        break;
      }
      case 'g': {
        const EFI_GUID *g = VA_ARG(args, const EFI_GUID *);
        if (g == nullptr) {
          EmitString(out, d, {"<null guid>", false}, false);
        } else {
          RenderGuid(scratch, g);
          EmitString(out, d, {scratch, false}, false);
        }
        break;
      }
      case 't': {
        const EFI_TIME *t = VA_ARG(args, const EFI_TIME *);
        if (t == nullptr) {
          EmitString(out, d, {"<null time>", false}, false);
        } else {
          RenderTime(scratch, t);
          EmitString(out, d, {scratch, false}, false);
        }
        break;
      }
      case 'r': {
        const EFI_STATUS status = VA_ARG(args, UINT64);
        EmitString(out, d, {RenderStatus(scratch, status), false}, false);
        break;
      }
      case '\n':
      case '\r': {
        // The line-end translations hold right after a '%' too.
        const UINT16 next = FormatAt(format, i);
        if (c == '\n' && next == '\r') ++i;
        const bool pair = c == '\n' || next == '\n';
        if (c == '\r' && pair) ++i;
        EmitString(out, d, {pair ? "\r\n" : "\r", false}, false);
        break;
      }
      default: {
        const CHAR16 one[2] = {static_cast<CHAR16>(c), 0};
        EmitString(out, d, {one, true}, false);
        break;
      }
    }
  }
}

template <typename FormatChar>
UINTN FormatLength(const FormatChar *format, UINTN limit) {
  UINTN n = 0;
  while (n < limit && format[n] != 0) ++n;
  return n;
}

}  // namespace

UINTN PrintEngine(VOID *Buffer, UINTN BufferSize, UINTN Options, const VOID *Format, VA_LIST Arguments) {
  const bool countOnly = (Options & PRINT_COUNT_ONLY) != 0;
  const bool formatUnicode = (Options & PRINT_FORMAT_UNICODE) != 0;
  if (Format == nullptr) return 0;
  if (Buffer == nullptr && BufferSize != 0 && !countOnly) return 0;
  if (BufferSize > PRINT_MAX_CHARACTERS) return 0;
  const UINTN formatLength = formatUnicode ? FormatLength(static_cast<const CHAR16 *>(Format), PRINT_MAX_CHARACTERS + 1)
                                           : FormatLength(static_cast<const CHAR8 *>(Format), PRINT_MAX_CHARACTERS + 1);
  if (formatLength > PRINT_MAX_CHARACTERS) return 0;
  if (!countOnly && BufferSize == 0) return 0;

  OutputSink out{Buffer, (Options & PRINT_OUTPUT_UNICODE) != 0, countOnly, 0, countOnly ? 0 : BufferSize - 1};
  // The list is this call's own copy; it is advanced through a pointer (a
  // copy of a Microsoft list made inside a System V function is not reliable
  // with every host compiler).
  if (formatUnicode)
    Run(out, static_cast<const CHAR16 *>(Format), &Arguments);
  else
    Run(out, static_cast<const CHAR8 *>(Format), &Arguments);
  out.Terminate();
  return out.written;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): a UEFI formatter; callers pass C variadic arguments by ABI
UINTN EFIAPI PrintWithOptions(VOID *Buffer, UINTN BufferSize, UINTN Options, const VOID *Format, ...) {
  VA_LIST args;
  VA_START(args, Format);
  const UINTN n = PrintEngine(Buffer, BufferSize, Options, Format, args);
  VA_END(args);
  return n;
}

UINTN FormatToBufferV(CHAR16 *Buffer, UINTN BufferSizeInBytes, const CHAR16 *Format, VA_LIST Arguments) {
  return PrintEngine(Buffer, BufferSizeInBytes / sizeof(CHAR16), PRINT_FORMAT_UNICODE | PRINT_OUTPUT_UNICODE, Format,
                     Arguments);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): a UEFI formatter; callers pass C variadic arguments by ABI
UINTN EFIAPI FormatToBuffer(CHAR16 *Buffer, UINTN BufferSizeInBytes, const CHAR16 *Format, ...) {
  VA_LIST args;
  VA_START(args, Format);
  const UINTN n = FormatToBufferV(Buffer, BufferSizeInBytes, Format, args);
  VA_END(args);
  return n;
}

}  // namespace common
