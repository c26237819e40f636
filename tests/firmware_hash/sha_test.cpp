// The freestanding hashes against OpenSSL: random messages of every length
// around the block and padding boundaries, fed in random pieces.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/hash/sha.h"

namespace {

using common::hash::Algorithm;

struct AlgorithmCase {
  const char *Name;
  Algorithm Kind;
  // Kind selects our code and Md the OpenSSL reference; a mismatched pair would fail the
  // comparisons.
  const EVP_MD *(*Md)();
};

const AlgorithmCase kAlgorithms[] = {
    {"SHA1", Algorithm::Sha1, EVP_sha1},
    {"SHA256", Algorithm::Sha256, EVP_sha256},
    {"SHA384", Algorithm::Sha384, EVP_sha384},
    {"SHA512", Algorithm::Sha512, EVP_sha512},
};

std::vector<UINT8> OpenSslDigest(const AlgorithmCase &c, const std::vector<UINT8> &data) {
  // Sized for the largest digest, then cut to the size OpenSSL reports. Comparing the vectors thus
  // checks the digest length as well as its bytes.
  std::vector<UINT8> out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, c.Md(), nullptr), 1);
  out.resize(size);
  return out;
}

// Splits data at the given cut points and feeds the pieces in order.
std::vector<UINT8> OurDigest(const AlgorithmCase &c, const std::vector<UINT8> &data, std::vector<size_t> cuts) {
  common::hash::AnyContext ctx;
  common::hash::Init(ctx, c.Kind);
  // Sorting is required because cut - at is unsigned: a cut below at would wrap to a huge length.
  // Cuts {5, 2, 5} on 8 bytes give pieces of 2, 3, 0 and 3 bytes; a duplicate cut becomes an empty
  // Update.
  std::sort(cuts.begin(), cuts.end());
  size_t at = 0;
  for (size_t cut : cuts) {
    common::hash::Update(ctx, data.data() + at, cut - at);
    at = cut;
  }
  // The rest after the last cut. Without cuts it is the whole message, and it is empty when the
  // last cut equals the size.
  common::hash::Update(ctx, data.data() + at, data.size() - at);
  std::vector<UINT8> out(common::hash::DigestSize(c.Kind));
  common::hash::Final(ctx, out.data());
  return out;
}

class ShaTest : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(ShaTest, MatchesOpenSslOnEveryLengthUpToFourBlocksInOnePiece) {
  std::mt19937 rng(1234);
  // 513 bytes at most: four 128-byte blocks of SHA-384 and SHA-512, or eight 64-byte blocks of
  // SHA-1 and SHA-256, plus one byte. The range crosses the lengths where padding spills into
  // another block, 55 to 56 and 111 to 112.
  for (size_t length = 0; length <= 4 * 128 + 1; ++length) {
    std::vector<UINT8> data(length);
    for (auto &b : data) b = static_cast<UINT8>(rng());
    ASSERT_EQ(OurDigest(GetParam(), data, {}), OpenSslDigest(GetParam(), data)) << "length " << length;
  }
}

TEST_P(ShaTest, MatchesOpenSslOnRandomRegionSplits) {
  std::mt19937 rng(5678);
  for (int round = 0; round < 400; ++round) {
    // The first 200 rounds stay below 600 bytes, where boundaries weigh most; the rest run to
    // 19999 bytes.
    size_t length = rng() % (round < 200 ? 600 : 20000);
    std::vector<UINT8> data(length);
    for (auto &b : data) b = static_cast<UINT8>(rng());
    // Empty pieces, single bytes and pieces that straddle block boundaries.
    std::vector<size_t> cuts(rng() % 12);
    // The modulus is length + 1 so that a cut may fall at the very end and leave an empty last
    // piece.
    for (auto &cut : cuts) cut = length == 0 ? 0 : rng() % (length + 1);
    ASSERT_EQ(OurDigest(GetParam(), data, cuts), OpenSslDigest(GetParam(), data))
        << "round " << round << " length " << length;
  }
}

TEST_P(ShaTest, MatchesOpenSslWhenFedOneByteAtATime) {
  std::vector<UINT8> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(i * 7 + 3);
  std::vector<size_t> cuts;
  // Cuts 1 to 999 make 999 one-byte pieces, and the final Update in OurDigest feeds the thousandth
  // byte.
  for (size_t i = 1; i < data.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(OurDigest(GetParam(), data, cuts), OpenSslDigest(GetParam(), data));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, ShaTest, ::testing::ValuesIn(kAlgorithms),
                         [](const auto &info) { return std::string(info.param.Name); });

// A known answer independent of OpenSSL, so a shared misreading of the
// standard cannot pass unnoticed.
TEST(Sha256KnownAnswer, AbcFromTheStandard) {
  common::hash::Sha256Context ctx;
  common::hash::Sha256Init(ctx);
  // Length 3 leaves out the literal's terminating zero. This test calls the SHA-256 functions
  // directly instead of going through AnyContext.
  common::hash::Sha256Update(ctx, "abc", 3);
  UINT8 digest[32];
  common::hash::Sha256Final(ctx, digest);
  const UINT8 expected[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                              0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                              0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(0, memcmp(digest, expected, 32));
}

}  // namespace
