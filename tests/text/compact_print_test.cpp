// bootselect's compact ASCII formatter and the symbolic status names.
#include <gtest/gtest.h>

#include <string>

#include "bootselect/core/compact_print.h"

using bootselect::CompactPrint;
using bootselect::CompactPrintUnbounded;
using bootselect::StatusCodeName;

namespace {

constexpr EFI_GUID kGuid = MakeGuid("8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF");

// Formats into a 128-byte buffer and returns the text, checking that the returned count equals the
// string length without its terminator. Expected texts have to stay under 128 characters, because
// CompactPrint cuts longer ones.
template <typename... Args>
std::string Compact(const char *format, Args... args) {
  char buffer[128];
  const UINTN n = CompactPrint(buffer, sizeof(buffer), format, args...);
  EXPECT_EQ(n, std::string(buffer).size());
  return buffer;
}

TEST(CompactPrint, PlatformIdentityString) {
  char buffer[100];
  // The count is 8 + 4 x 5 = 28: an eight-character string, then four groups of a dot and four
  // digits. The unbounded form takes no size, so the buffer itself must be large enough.
  const UINTN n =
      CompactPrintUnbounded(buffer, "%s.%02d%02d.%d.%02d%02d.%02d%02d", "KTVMQ618", 0, 32, 2024, 4, 11, 10, 47);
  EXPECT_STREQ(buffer, "KTVMQ618.0032.2024.0411.1047");
  EXPECT_EQ(n, 28u);
}

TEST(CompactPrint, Directives) {
  EXPECT_EQ(Compact("%r", EFI_NOT_FOUND), "EFI_NOT_FOUND");
  // A status without a name falls back to its number in upper-case hex with the top bits left out:
  // 36 gives 24, and in the next line bit 62 disappears as well.
  EXPECT_EQ(Compact("%r", EfiErrorCode(36)), "Status Code(24)");
  EXPECT_EQ(Compact("%r", static_cast<EFI_STATUS>(0x40000000000000ABull)), "Status Code(AB)");
  // Error code 0 has an empty name rather than none, so it prints nothing instead of the fallback.
  EXPECT_EQ(Compact("[%r]", EfiErrorCode(0)), "[]");
  EXPECT_EQ(Compact("%g", &kGuid), "8f4b8f82-9b91-4028-86e6-f4db7d4c1dff");
  EXPECT_EQ(Compact("%G", &kGuid), "8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF");
  // Without the l the value is read as 32 bits, so -1 gives eight digits and not sixteen.
  EXPECT_EQ(Compact("%x", -1), "ffffffff");
  EXPECT_EQ(Compact("%lx", static_cast<INT64>(-1)), "ffffffffffffffff");
  EXPECT_EQ(Compact("%X|%lX", 0xab, 0x123456789abcull), "AB|123456789ABC");
  EXPECT_EQ(Compact("%d|%i|%ld", -5, 17, static_cast<INT64>(-5000000000ll)), "-5|17|-5000000000");
  EXPECT_EQ(Compact("%5d|%05d|%*d|%0*x", 42, 42, 4, 7, 4, 0xa), "   42|00042|   7|000a");
  EXPECT_EQ(Compact("%p", reinterpret_cast<const void *>(0xFEDC0000ull)), "FEDC0000");
  // Only the low byte of a character is kept: 0x14B becomes 0x4B, which is K.
  EXPECT_EQ(Compact("%c%c", 'o', 0x14B), "oK");
  EXPECT_EQ(Compact("%S", u"wide"), "wide");
  EXPECT_EQ(Compact("%5s|%a", "ab", "cd"), "ab|cd");  // strings ignore the width
  EXPECT_EQ(Compact("100%%"), "100%");
  EXPECT_EQ(Compact("%q%d", 5), "q5");  // an unknown type consumes no argument
  EXPECT_EQ(Compact("end%"), "end");
}

TEST(CompactPrint, StopsOneByteBeforeTheEnd) {
  char buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), '~');
  // Five bytes hold four characters and the terminator, so the text stops inside the %s after its
  // first letter.
  EXPECT_EQ(CompactPrint(buffer, 5, "ab%c%s", 'c', "defgh"), 4u);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(buffer[5], '~');
  EXPECT_EQ(CompactPrint(buffer, 4, "%05d", 42), 3u);
  EXPECT_STREQ(buffer, "000");
  EXPECT_EQ(CompactPrint(buffer, 1, "abc"), 0u);
  EXPECT_STREQ(buffer, "");
  buffer[0] = '~';
  // With size 0 there is no room even for the terminator, so the marker must survive.
  EXPECT_EQ(CompactPrint(buffer, 0, "abc"), 0u);
  EXPECT_EQ(buffer[0], '~');
  EXPECT_EQ(CompactPrint(nullptr, 8, "abc"), 0u);
}

TEST(StatusCodeName, EveryRow) {
  struct Row {
    EFI_STATUS status;
    const char *name;  // nullptr: no name
  };
  const Row rows[] = {
      {0, "EFI_SUCCESS"},
      {1, "EFI_WARN_UNKNOWN_GLYPH"},
      {5, "EFI_WARN_STALE_DATA"},
      {6, nullptr},
      {0x2000000000000000ull, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
      {0x2000000000000001ull, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {0x2000000000000002ull, nullptr},
      {0xA000000000000000ull, "EFI_INTERRUPT_PENDING"},
      {0xA000000000000001ull, "EFI_REQUEST_UNLOAD_IMAGE"},
      {0xA000000000000002ull, "EFI_NOT_AVAILABLE_YET"},
      {0xA000000000000003ull, nullptr},
      {0xC000000000000000ull, ""},
      {0xC000000000000001ull, "EFI_DBE_EOF"},
      {0xC000000000000002ull, "EFI_DBE_BOF"},
      {0xC000000000000003ull, nullptr},
      {EfiErrorCode(0), ""},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EfiErrorCode(29), "EFI_UNDEFINED_29"},
      {EfiErrorCode(30), "EFI_UNDEFINED_30"},
      {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
      {EFI_HTTP_ERROR, "EFI_HTTP_ERROR"},
      {EfiErrorCode(36), nullptr},
      {0xE000000000000001ull, nullptr},
      {0x4000000000000001ull, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.status);
    const char *name = StatusCodeName(row.status);
    // Null and the empty string are distinct answers: error code 36 has no name, while error code
    // 0 has an empty one.
    if (row.name == nullptr)
      EXPECT_EQ(name, nullptr);
    else
      EXPECT_STREQ(name, row.name);
  }
}

}  // namespace
