// The print engine against a table of directives, each case run in every
// format/output width combination and in counting mode, where the count must
// equal what the writing pass produced.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/print.h"
#include "uefi/uefi.h"

using common::FormatToBuffer;
using common::PRINT_COUNT_ONLY;
using common::PRINT_FORMAT_UNICODE;
using common::PRINT_OUTPUT_UNICODE;
using common::PrintWithOptions;

namespace {

using Invoke = std::function<UINTN(VOID *, UINTN, UINTN, const VOID *)>;

// One row of the table. The arguments are already bound inside invoke, so the same values can be
// replayed with any buffer, option set and format width. The expected text is kept narrow, and its
// size is also the character count the engine must return, the NUL not included.
struct PrintCase {
  const char *format;
  std::string expected;
  Invoke invoke;
};

// The types deduced from the row are the types the engine receives, so rows for 64-bit directives
// cast their argument: %ld gets an INT64, while %x with -1 gets a 32-bit int and prints eight
// digits.
template <typename... Args>
PrintCase Case(const char *format, std::string expected, Args... args) {
  // The arguments are captured by value because the lambda outlives this call. A pointer argument
  // is copied as a pointer, so what it points to must still exist when the case runs; literals and
  // objects of static lifetime qualify.
  return {format, std::move(expected), [=](VOID *buffer, UINTN size, UINTN options, const VOID *fmt) {
            return PrintWithOptions(buffer, size, options, fmt, args...);
          }};
}

// Converts char by char without decoding, which is right for ASCII text only. New expected texts
// have to stay within ASCII.
std::u16string Widen(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The seconds are 59, yet the row for %t expects "04/11/2024  10:47": the seconds are cut off, not
// rounded into the minute.
const EFI_TIME kTime = {2024, 4, 11, 10, 47, 59, 0, 0, 0, 0, 0};
const CHAR16 *const kWideAbc = u"abc";

// A trailing '|' in a format makes padding on the right visible and shows that output goes on
// correctly after the directive. Both test loops call this function, so a row added here is also
// run through truncation at each shorter buffer size.
std::vector<PrintCase> Cases() {
  // Several rows pin down rules that differ from standard printf. A width pads %x with spaces but
  // %X with zeros, and a string precision longer than the string pads on the left: "%.6s" with
  // "ab" gives four spaces and "ab". With a precision, zero padding by width is dropped, so
  // "%05.3d" of 5 gives "  005". Grouping does the same: "%,08d" of 1234 gives three spaces and
  // "1,234".
  return {
      // Hexadecimal: upper case for both x and X; X pads with zeros.
      Case("Boot%04X", "Boot001A", 0x1A),
      Case("%x", "FF", 255),
      Case("%x", "ABCDEF", 0xabcdef),
      Case("%8x|", "      1F|", 0x1F),
      Case("%8X|", "0000001F|", 0x1F),
      Case("%-8X|", "1F      |", 0x1F),
      Case("%x", "FFFFFFFF", -1),
      Case("%lx", "FFFFFFFFFFFFFFFF", static_cast<INT64>(-1)),
      Case("%LX", "123456789AB", 0x123456789ABull),
      Case("%,x", "12345", 0x12345),
      Case("%+x", "+5", 5),
      // Decimal, signs, widths, precisions and groups.
      Case("%d", "0", 0),
      Case("%.0d", "", 0),
      Case("%.0d|%3.0d|", "|   |", 0, 0),
      Case("%5d", "  -42", -42),
      Case("%05d", "-0042", -42),
      Case("%-5d|", "7    |", 7),
      Case("%-05d|", "7    |", 7),
      Case("%.3d", "005", 5),
      Case("%5.3d", "  005", 5),
      Case("%05.3d", "  005", 5),
      Case("%+.3d", "+005", 5),
      Case("%+d", "+5", 5),
      Case("%+d", "-5", -5),
      Case("% d", " 5", 5),
      Case("%+ d", "+5", 5),
      Case("%+05d", "+0042", 42),
      Case("%d", "-2147483648", static_cast<INT32>(0x80000000)),
      Case("%ld", "-9223372036854775808", static_cast<INT64>(0x8000000000000000ull)),
      Case("%ld", "1099511627776", static_cast<INT64>(1) << 40),
      Case("%,d", "1,234,567", 1234567),
      Case("%,d", "123", 123),
      Case("%,d", "1,000", 1000),
      Case("%,d", "-1,234", -1234),
      Case("%,10d|", " 1,234,567|", 1234567),
      Case("%,08d", "   1,234", 1234),
      Case("%,.0d", "0", 0),
      Case("%,lu", "18,446,744,073,709,551,615", ~0ull),
      Case("%u", "4294967295", -1),
      Case("%+u", "5", 5),
      Case("% u", " 5", 5),
      Case("%lu", "18446744073709551615", ~0ull),
      // Widths and precisions from arguments; the later one wins.
      Case("%*d", "    42", static_cast<UINTN>(6), 42),
      Case("%.*d", "0042", static_cast<UINTN>(4), 42),
      Case("%-*d|", "1   |", static_cast<UINTN>(4), 1),
      Case("%2*d", "    1", static_cast<UINTN>(5), 1),
      Case("%*3d", "  1", static_cast<UINTN>(9), 1),
      Case("%.5.2d", "01", 1),
      // Pointers: hexadecimal, never signed.
      Case("%p", "1234ABCD", reinterpret_cast<const VOID *>(0x1234ABCDull)),
      Case("%+ p", "1234ABCD", reinterpret_cast<const VOID *>(0x1234ABCDull)),
      Case("%16p", "000000001234ABCD", reinterpret_cast<const VOID *>(0x1234ABCDull)),
      // Strings.
      Case("%s", "abc", kWideAbc),
      Case("%S", "abc", kWideAbc),
      Case("%a", "hello", "hello"),
      Case("%.3s", "abc", u"abcdef"),
      Case("%.6s", "    ab", u"ab"),
      Case("%.3a", "abc", "abcdef"),
      Case("%6s|", "   abc|", kWideAbc),
      Case("%-6s|", "abc   |", kWideAbc),
      Case("%8.2a|", "      ab|", "abcdef"),
      Case("%s", "<null string>", static_cast<const CHAR16 *>(nullptr)),
      Case("%a", "<null string>", static_cast<const CHAR8 *>(nullptr)),
      Case("%.4a", "<nul", static_cast<const CHAR8 *>(nullptr)),
      Case("%c", "A", 'A'),
      Case("%c|", " |", 0),
      Case("%3c", "  x", 'x'),
      Case("%-3c|", "x  |", 'x'),
      // GUID, time and status texts.
      Case("%g", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", &EFI_GLOBAL_VARIABLE),
      Case("%g", "<null guid>", static_cast<const EFI_GUID *>(nullptr)),
      Case("%38g|", "  8BE4DF61-93CA-11D2-AA0D-00E098032B8C|", &EFI_GLOBAL_VARIABLE),
      Case("%.8g", "8BE4DF61", &EFI_GLOBAL_VARIABLE),
      Case("%t", "04/11/2024  10:47", &kTime),
      Case("%t", "<null time>", static_cast<const EFI_TIME *>(nullptr)),
      Case("%r", "Success", EFI_SUCCESS),
      Case("%r", "Warning Stale Data", EFI_WARN_STALE_DATA),
      Case("%r", "00000006", EFI_WARN_FILE_SYSTEM),
      Case("%r", "Load Error", EFI_LOAD_ERROR),
      Case("%r", "Security Violation", EFI_SECURITY_VIOLATION),
      Case("%r", "Reserved (29)", EfiErrorCode(29)),
      Case("%r", "Compromised Data", EFI_COMPROMISED_DATA),
      Case("%r", "00000022", EfiErrorCode(34)),
      Case("%r", "00000000", EfiErrorCode(0)),
      Case("%r", "DEADBEEF", static_cast<EFI_STATUS>(0x40000000DEADBEEFull)),
      Case("%12r|", "   Not Found|", EFI_NOT_FOUND),
      // Literal characters and line ends.
      Case("100%%", "100%"),
      Case("%q", "q"),
      Case("%5q", "    q"),
      Case("%ld%%%d", "1%2", static_cast<INT64>(1), 2),
      Case("a\nb", "a\r\nb"),
      Case("a\n\rb", "a\r\nb"),
      Case("a\r\nb", "a\r\nb"),
      Case("a\rb", "a\rb"),
      Case("a%\nb", "a\r\nb"),
      Case("a%\rb", "a\rb"),
      Case("a%\r\nb", "a\r\nb"),
      // A format ending inside a directive ends quietly.
      Case("abc%", "abc"),
      Case("abc%-08.", "abc"),
  };
}

// Runs one case with the given format width and output width.
template <typename FormatChar, typename OutputChar>
std::basic_string<OutputChar> Format(const PrintCase &c, UINTN options, UINTN *result) {
  std::basic_string<FormatChar> format(c.format, c.format + std::strlen(c.format));
  // Filled with a visible character instead of zeros, so that the text read back ends at a NUL the
  // engine stored and not at one left by initialization. 256 slots are more than the longest
  // expected text needs, so nothing is cut here.
  std::vector<OutputChar> buffer(256, static_cast<OutputChar>(0x7E));
  *result = c.invoke(buffer.data(), buffer.size(), options, format.c_str());
  return std::basic_string<OutputChar>(buffer.data());
}

// Runs each row through the four pairings of narrow and wide format and output, then once more in
// counting mode. Text and returned length are checked separately, since one can be right while the
// other is wrong.
TEST(PrintEngine, DirectiveTableInEveryWidthAndInCountingMode) {
  for (const PrintCase &c : Cases()) {
    SCOPED_TRACE(testing::Message() << "format \"" << c.format << "\"");
    UINTN n = 0;

    // The extra parentheses keep the preprocessor from taking the comma between the template
    // arguments as a separator of macro arguments.
    EXPECT_EQ((Format<char, char>(c, 0, &n)), c.expected);
    EXPECT_EQ(n, c.expected.size());

    EXPECT_EQ((Format<char16_t, char16_t>(c, PRINT_FORMAT_UNICODE | PRINT_OUTPUT_UNICODE, &n)), Widen(c.expected));
    EXPECT_EQ(n, c.expected.size());

    // From here the format and output widths differ, which shows that the two option bits are
    // honoured independently of each other.
    EXPECT_EQ((Format<char, char16_t>(c, PRINT_OUTPUT_UNICODE, &n)), Widen(c.expected));
    EXPECT_EQ(n, c.expected.size());

    EXPECT_EQ((Format<char16_t, char>(c, PRINT_FORMAT_UNICODE, &n)), c.expected);
    EXPECT_EQ(n, c.expected.size());

    std::u16string wideFormat(c.format, c.format + std::strlen(c.format));
    // Counting needs neither a buffer nor a size, so null and 0 are passed. In a writing call the
    // same pair would be rejected with 0.
    EXPECT_EQ(c.invoke(nullptr, 0, PRINT_COUNT_ONLY | PRINT_FORMAT_UNICODE | PRINT_OUTPUT_UNICODE, wideFormat.c_str()),
              c.expected.size());
  }
}

// Truncation: every case again into buffers of every smaller size; the text
// kept is the prefix that fits before the NUL slot and nothing is written past
// the buffer.
TEST(PrintEngine, TruncatesSilentlyOneSlotBeforeTheEnd) {
  for (const PrintCase &c : Cases()) {
    SCOPED_TRACE(testing::Message() << "format \"" << c.format << "\"");
    std::u16string format(c.format, c.format + std::strlen(c.format));
    // Size 1 leaves room for the NUL alone. The last size equals the text length and still loses
    // one character: "Boot001A" in 8 slots becomes "Boot001". A row that expects empty text runs
    // no iteration.
    for (UINTN size = 1; size <= c.expected.size(); ++size) {
      // Four guard slots follow the part the engine is told about, and any write beyond size
      // changes one of them.
      std::vector<CHAR16> wide(size + 4, u'~');
      std::vector<CHAR8> narrow(size + 4, '~');
      // The size is in characters for both widths, so the same number is passed for the wide and
      // the narrow buffer.
      const UINTN w = c.invoke(wide.data(), size, PRINT_FORMAT_UNICODE | PRINT_OUTPUT_UNICODE, format.c_str());
      const UINTN a = c.invoke(narrow.data(), size, PRINT_FORMAT_UNICODE, format.c_str());
      // The return value is what was stored, without the NUL, and not the length the full text
      // would have had. Callers that need the full length use counting mode.
      EXPECT_EQ(w, size - 1);
      EXPECT_EQ(a, size - 1);
      EXPECT_EQ(std::u16string(wide.data()), Widen(c.expected.substr(0, size - 1)));
      EXPECT_EQ(std::string(narrow.data()), c.expected.substr(0, size - 1));
      for (UINTN k = size; k < size + 4; ++k) {
        EXPECT_EQ(wide[k], u'~');
        EXPECT_EQ(narrow[k], '~');
      }
    }
  }
}

TEST(PrintEngine, RejectedCallsReturnZeroAndWriteNothing) {
  CHAR16 buffer[8] = {u'~', u'~', u'~', u'~', u'~', u'~', u'~', u'~'};
  const UINTN wide = PRINT_FORMAT_UNICODE | PRINT_OUTPUT_UNICODE;
  EXPECT_EQ(PrintWithOptions(buffer, 8, wide, nullptr), 0u);
  EXPECT_EQ(PrintWithOptions(nullptr, 8, wide, u"abc"), 0u);
  EXPECT_EQ(PrintWithOptions(buffer, 0, wide, u"abc"), 0u);
  EXPECT_EQ(PrintWithOptions(buffer, common::PRINT_MAX_CHARACTERS + 1, wide, u"abc"), 0u);
  // Even an empty result would have put a NUL here, so an unchanged first slot shows that not so
  // much as a terminator was written.
  EXPECT_EQ(buffer[0], u'~');

  // A format of exactly the limit is accepted; one character more is not.
  std::u16string longFormat(common::PRINT_MAX_CHARACTERS, u'x');
  // The limit applies to the format, not to the output: the call succeeds and cuts the text to 7
  // characters and the NUL.
  EXPECT_EQ(PrintWithOptions(buffer, 8, wide, longFormat.c_str()), 7u);
  longFormat.push_back(u'x');
  // The accepted call above overwrote this slot, so the marker is put back before the rejected
  // call is checked.
  buffer[0] = u'~';
  EXPECT_EQ(PrintWithOptions(buffer, 8, wide, longFormat.c_str()), 0u);
  EXPECT_EQ(buffer[0], u'~');
}

TEST(PrintEngine, CountingModeWritesNothingAndIgnoresTheBufferSize) {
  CHAR16 buffer[4] = {u'~', u'~', u'~', u'~'};
  const UINTN counting = PRINT_COUNT_ONLY | PRINT_FORMAT_UNICODE | PRINT_OUTPUT_UNICODE;
  EXPECT_EQ(PrintWithOptions(nullptr, 0, counting, u"Boot%04X", 10), 8u);
  // The count is 8 for "Boot000A" although the buffer has 4 slots, so neither the pointer nor the
  // size has any influence.
  EXPECT_EQ(PrintWithOptions(buffer, 4, counting, u"Boot%04X", 10), 8u);
  EXPECT_EQ(buffer[0], u'~');
  EXPECT_EQ(PrintWithOptions(nullptr, 0, counting, nullptr), 0u);
}

// A huge width must not cost time proportional to it, in either mode.
TEST(PrintEngine, HugeWidthIsCountedWithoutIteratingAndCutWhenWriting) {
  const UINTN counting = PRINT_COUNT_ONLY | PRINT_FORMAT_UNICODE | PRINT_OUTPUT_UNICODE;
  // 2^50 characters: a loop over the padding would keep the test from finishing in any reasonable
  // time.
  const UINTN width = static_cast<UINTN>(1) << 50;
  EXPECT_EQ(PrintWithOptions(nullptr, 0, counting, u"%*d", width, 7), width);
  // The first field already counts to the largest UINTN. Adding the second would wrap to a small
  // number, so the total must stay at the maximum instead.
  EXPECT_EQ(PrintWithOptions(nullptr, 0, counting, u"%*d%*d", ~static_cast<UINTN>(0), 1, width, 2),
            ~static_cast<UINTN>(0));
  CHAR8 small[6];
  // Right alignment puts the padding first, so the five usable slots are filled with spaces and
  // the digit 7 is never reached.
  EXPECT_EQ(PrintWithOptions(small, 6, 0, "%*d", width, 7), 5u);
  EXPECT_STREQ(small, "     ");
  EXPECT_EQ(PrintWithOptions(small, 6, 0, "%.*s", width, u"ab"), 5u);
}

TEST(PrintEngine, FormatToBufferSizesTheBufferInBytes) {
  CHAR16 name[15];
  EXPECT_EQ(FormatToBuffer(name, sizeof(name), u"Boot%04X", 10), 8u);
  EXPECT_EQ(std::u16string(name), u"Boot000A");
  // An odd byte count is rounded down: the ninth byte is half a character and stays unused.
  EXPECT_EQ(FormatToBuffer(name, 9, u"Boot%04X", 10), 3u);  // 4 characters, the last for the NUL
  EXPECT_EQ(std::u16string(name), u"Boo");
  CHAR16 capsule[30];
  // 17 characters of the name and 2 digits make 19; the 60-byte buffer has room for 29 and the
  // NUL.
  EXPECT_EQ(FormatToBuffer(capsule, sizeof(capsule), u"%s%d", u"CapsuleUpdateData", 12), 19u);
  EXPECT_EQ(std::u16string(capsule), u"CapsuleUpdateData12");
}

}  // namespace
