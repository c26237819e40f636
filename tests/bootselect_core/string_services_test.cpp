/*
 * Checks the bounded string helpers at their edges: null and empty input, exact fits, overflow and
 * lengths past the accepted maximum. Each test calls the functions directly on literals or local
 * buffers, so no simulated platform is needed and no state passes between tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "bootselect/core/shared_services.h"

namespace {

using namespace bootselect;

TEST(StringServicesTest, LengthStopsAtNulOrLimit) {
  EXPECT_EQ(StrLengthLimit(u"Boot0001", 100), 8u);
  EXPECT_EQ(StrLengthLimit(u"Boot0001", 4), 4u);
  EXPECT_EQ(StrLengthLimit(u"", 10), 0u);
  EXPECT_EQ(StrLengthLimit(nullptr, 10), 0u);
  EXPECT_EQ(StrLengthLimit(u"abc", 0), 0u);
  EXPECT_EQ(AsciiLengthLimit("en-US", 100), 5u);
  EXPECT_EQ(AsciiLengthLimit("en-US", 2), 2u);
  EXPECT_EQ(AsciiLengthLimit(nullptr, 2), 0u);
}

TEST(StringServicesTest, SafeCopyChecksRoomAndOverlap) {
  CHAR16 dest[8] = {};
  EXPECT_EQ(StrCopySafe(dest, 8, u"Hard Drive", 4), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(dest), u"Hard");
  // Ten characters and the NUL need 11 places, but dest has 8.
  EXPECT_EQ(StrCopySafe(dest, 8, u"Hard Drive", 100), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(StrCopySafe(dest, 8, u"1234567", 100), EFI_SUCCESS);  // exactly fits with its NUL
  EXPECT_EQ(StrCopySafe(nullptr, 8, u"x", 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCopySafe(dest, 8, nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCopySafe(dest, 0, u"x", 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCopySafe(dest, 1000001, u"x", 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCopySafe(dest, 8, u"x", 1000001), EFI_INVALID_PARAMETER);

  CHAR16 overlap[16] = u"abcdef";
  // The six source characters reach index 5 and the destination starts at index 2. The copy is
  // refused before anything is written, as the unchanged text shows.
  EXPECT_EQ(StrCopySafe(overlap + 2, 10, overlap, 6), EFI_ACCESS_DENIED);
  EXPECT_EQ(std::u16string(overlap), u"abcdef");
}

struct DecimalCase {
  const char *text;
  EFI_STATUS status;
  UINT64 value;
};

TEST(StringServicesTest, DecimalToUint64) {
  const DecimalCase cases[] = {
      {"42", EFI_SUCCESS, 42},
      {" \t 0007x", EFI_SUCCESS, 7},
      {"", EFI_SUCCESS, 0},
      {"18446744073709551615", EFI_SUCCESS, ~0ull},
      {"18446744073709551616", EFI_UNSUPPORTED, ~0ull},
      {"000000000000000000000000000001", EFI_SUCCESS, 1},
  };
  for (const DecimalCase &c : cases) {
    SCOPED_TRACE(c.text);
    // A start value that no case expects shows that the result is written even on overflow, where
    // it saturates at the largest UINT64.
    UINT64 value = 12345;
    EXPECT_EQ(AsciiDecimalToUint64(c.text, &value), c.status);
    EXPECT_EQ(value, c.value);
  }
  UINT64 value = 0;
  EXPECT_EQ(AsciiDecimalToUint64(nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiDecimalToUint64("1", nullptr), EFI_INVALID_PARAMETER);
  // The length check comes before the conversion: this many digits give EFI_INVALID_PARAMETER, not
  // the EFI_UNSUPPORTED of an overflow.
  std::string tooLong(1000001, '1');
  EXPECT_EQ(AsciiDecimalToUint64(tooLong.c_str(), &value), EFI_INVALID_PARAMETER);
}

TEST(StringServicesTest, HexToBytes) {
  UINT8 out[4] = {};
  EXPECT_EQ(AsciiHexToBytes("0aFf10", out, sizeof(out)), EFI_SUCCESS);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x10);
  // Two digits make one byte, so an odd count is refused.
  EXPECT_EQ(AsciiHexToBytes("abc", out, sizeof(out)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiHexToBytes("zz", out, sizeof(out)), EFI_INVALID_PARAMETER);
  // Ten digits make five bytes, one more than out holds.
  EXPECT_EQ(AsciiHexToBytes("0011223344", out, sizeof(out)), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(AsciiHexToBytes(nullptr, out, sizeof(out)), EFI_INVALID_PARAMETER);
}

}  // namespace
