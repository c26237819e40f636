// HashRegions as imageauth calls it: regions taken as one message, the
// algorithm named by its UEFI GUID, a 64-byte digest buffer.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/crypto/hash_regions.h"

namespace {

using common::crypto::HashRegions;

// The tests need just a non-null first argument here: a null one is refused with
// EFI_INVALID_PARAMETER.
SignatureServiceProtocol gThis{};

struct Case {
  const char *Name;
  // The GUID HashRegions receives and the OpenSSL getter must name the same algorithm, since the
  // expected digest comes from Md().
  const EFI_GUID *Guid;
  const EVP_MD *(*Md)();
};

const Case kCases[] = {
    {"SHA1", &EFI_HASH_ALGORITHM_SHA1_GUID, EVP_sha1},
    {"SHA256", &EFI_HASH_ALGORITHM_SHA256_GUID, EVP_sha256},
    {"SHA384", &EFI_HASH_ALGORITHM_SHA384_GUID, EVP_sha384},
    {"SHA512", &EFI_HASH_ALGORITHM_SHA512_GUID, EVP_sha512},
};

class HashRegionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(HashRegionsTest, DigestOfRegionsIsDigestOfTheirConcatenation) {
  std::mt19937 rng(99);
  for (int round = 0; round < 100; ++round) {
    // Regions scattered over separate buffers, as the sections of an image.
    size_t count = rng() % 6;
    std::vector<std::vector<UINT8>> buffers(count);
    std::vector<const void *> addresses;
    std::vector<UINTN> lengths;
    std::vector<UINT8> whole;
    for (auto &buffer : buffers) {
      // A size of 0 is possible, and data() of an empty vector may be null. A null address with
      // length 0 must therefore succeed, unlike the null address with length 4 refused further
      // down.
      buffer.resize(rng() % 3000);
      for (auto &b : buffer) b = static_cast<UINT8>(rng());
      whole.insert(whole.end(), buffer.begin(), buffer.end());
      addresses.push_back(buffer.data());
      lengths.push_back(buffer.size());
    }
    UINT8 digest[64];
    // The 0xAA fill exposes bytes HashRegions leaves untouched. SHA-1 yields 20 bytes, so the
    // other 44 must come back as zero to match expected, which starts zeroed and gets just the
    // digest from EVP_Digest.
    memset(digest, 0xAA, sizeof(digest));
    ASSERT_EQ(HashRegions(&gThis, GetParam().Guid, count, addresses.data(), lengths.data(), digest), EFI_SUCCESS);

    UINT8 expected[64] = {};
    unsigned int size = 0;
    EVP_Digest(whole.data(), whole.size(), expected, &size, GetParam().Md(), nullptr);
    ASSERT_EQ(0, memcmp(digest, expected, 64)) << "round " << round << ": digest or zeroed tail differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, HashRegionsTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST(HashRegions, RefusesMissingArgumentsAndUnknownAlgorithms) {
  UINT8 data[4] = {1, 2, 3, 4};
  const void *addresses[] = {data};
  const void *nullAddress[] = {nullptr};
  UINTN lengths[] = {4};
  UINT8 digest[64];
  const auto *sha256 = &EFI_HASH_ALGORITHM_SHA256_GUID;
  // These calls spoil one argument of an otherwise valid call at a time, so the status can be
  // pinned on that argument.
  EXPECT_EQ(HashRegions(nullptr, sha256, 1, addresses, lengths, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HashRegions(&gThis, nullptr, 1, addresses, lengths, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HashRegions(&gThis, sha256, 1, addresses, lengths, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HashRegions(&gThis, sha256, 1, nullptr, lengths, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HashRegions(&gThis, sha256, 1, addresses, nullptr, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HashRegions(&gThis, sha256, 1, nullAddress, lengths, digest), EFI_INVALID_PARAMETER);
  // A well-formed GUID of an algorithm that is not offered gives EFI_UNSUPPORTED, which keeps it
  // apart from a missing argument.
  EXPECT_EQ(HashRegions(&gThis, &EFI_HASH_ALGORITHM_SHA224_GUID, 1, addresses, lengths, digest), EFI_UNSUPPORTED);
  // No regions at all is the digest of the empty message.
  EXPECT_EQ(HashRegions(&gThis, sha256, 0, nullptr, nullptr, digest), EFI_SUCCESS);
  // First and last byte of the 32-byte SHA-256 digest of the empty message.
  EXPECT_EQ(digest[0], 0xe3);
  EXPECT_EQ(digest[31], 0x55);
}

}  // namespace
