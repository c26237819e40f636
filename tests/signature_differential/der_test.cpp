// The DER rules every signature passes before anything else looks at it,
// as a table of encodings: each refused one is something a BER reader (or a
// lax DER one) would take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/der.h"

namespace {

using common::crypto::Bytes;

// Turns "30 81 00" into the bytes 0x30, 0x81, 0x00. Spaces may stand between pairs but not inside
// one. A single digit left at the end is dropped, and text that is not hexadecimal makes stoul
// throw.
std::vector<UINT8> FromHex(const std::string &hex) {
  std::vector<UINT8> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<UINT8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

struct Case {
  const char *name;
  const char *hex;
  bool valid;
};

// Some pairs differ by one detail. FF 80 is -128, which 80 alone already says, so it is refused;
// FF 7F is -129 and needs both bytes. With seven unused bits, 61 has some of them set, while 80
// uses only the top bit.
const Case kCases[] = {
    {"EmptySequence", "30 00", true},
    {"LongFormBelow128", "30 81 00", false},
    {"LongFormLeadingZero", "04 82 00 80", false},
    {"IndefiniteLength", "30 80 00 00", false},
    {"LengthPastEnd", "30 05 02 01 00", false},
    {"TrailingBytesAfterTheElement", "30 03 02 01 00 00", false},
    {"TrailingByteInsideAConstructedValue", "30 04 02 01 00 00", false},
    {"IntegerZero", "02 01 00", true},
    {"IntegerLeadingZero", "02 02 00 7F", false},
    {"IntegerLeadingFf", "02 02 FF 80", false},
    {"NegativeInteger", "02 02 FF 7F", true},
    {"EmptyInteger", "02 00", false},
    {"BooleanNotDer", "01 01 01", false},
    {"NullWithContent", "05 01 00", false},
    {"ConstructedOctetString", "24 03 04 01 00", false},
    {"ObjectIdentifierUnterminated", "06 02 2A 86", false},
    {"ObjectIdentifierPadded", "06 02 80 01", false},
    {"ObjectIdentifier", "06 03 2A 86 48", true},
    {"Utf8Overlong", "0C 02 C0 80", false},
    {"Utf8Surrogate", "0C 03 ED A0 80", false},
    {"Utf8", "0C 03 E2 82 AC", true},
    {"HighTagNumber", "1F 01 00", false},
    {"EndOfContentsTag", "30 02 00 00", false},
    {"PrimitiveSequence", "10 00", false},
    {"BitStringUnusedBitsOfNothing", "03 01 07", false},
    {"BitStringUnusedBitsSet", "03 02 07 61", false},
    {"BitStringUnusedBitsClear", "03 02 07 80", true},
    {"ContextTagsNest", "A0 05 30 03 02 01 05", true},
};

class DerRules : public ::testing::TestWithParam<Case> {};

TEST_P(DerRules, Validate) {
  std::vector<UINT8> bytes = FromHex(GetParam().hex);
  EXPECT_EQ(common::crypto::Validate({bytes.data(), bytes.size()}), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Encodings, DerRules, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Wraps a NULL in depth SEQUENCEs from the inside out; depth 1 gives 30 02 05 00. The length is
// the size before the insertion, kept in one short-form byte. Each layer adds two bytes, so this
// holds up to depth 63, where the outermost length is 126.
std::vector<UINT8> Nested(size_t depth) {
  std::vector<UINT8> bytes = {0x05, 0x00};
  for (size_t i = 0; i < depth; ++i) {
    bytes.insert(bytes.begin(), {0x30, static_cast<UINT8>(bytes.size())});
  }
  return bytes;
}

// The innermost NULL counts as a level too: kMaxDepth - 1 wrappers make exactly kMaxDepth levels
// and pass, and one more is refused.
TEST(DerRules, NestingIsBounded) {
  std::vector<UINT8> deep = Nested(common::crypto::kMaxDepth - 1), deeper = Nested(common::crypto::kMaxDepth);
  EXPECT_TRUE(common::crypto::Validate({deep.data(), deep.size()}));
  EXPECT_FALSE(common::crypto::Validate({deeper.data(), deeper.size()}));
}

// After a WIN_CERTIFICATE's DER only zeros up to the 8-byte boundary of
// header and DER: "30 00" after an 8-byte header leaves room for six.
TEST(DerRules, ZeroPaddingUpToTheCertificateAlignment) {
  Bytes element;
  // Runs past the limit on purpose: 8 + 2 + 6 is 16, so six zeros pass while seven and eight must
  // fail.
  for (size_t zeros = 0; zeros <= 8; ++zeros) {
    std::vector<UINT8> bytes = {0x30, 0x00};
    bytes.resize(2 + zeros, 0);
    EXPECT_EQ(common::crypto::ValidatePadded({bytes.data(), bytes.size()}, 8, element), zeros <= 6) << zeros;
  }
  // Two padding bytes are well within the room of six, so only the value 01 can be the reason for
  // refusal.
  std::vector<UINT8> nonzero = {0x30, 0x00, 0x00, 0x01};
  EXPECT_FALSE(common::crypto::ValidatePadded({nonzero.data(), nonzero.size()}, 8, element));
  // A DER that ends on the boundary may have no padding at all.
  std::vector<UINT8> aligned = {0x04, 0x06, 1, 2, 3, 4, 5, 6, 0};
  // Eight bytes of header and eight of DER end on 16, so the ninth byte is refused even though it
  // is zero.
  EXPECT_FALSE(common::crypto::ValidatePadded({aligned.data(), aligned.size()}, 8, element));
  EXPECT_TRUE(common::crypto::ValidatePadded({aligned.data(), aligned.size() - 1}, 8, element));
}

}  // namespace
