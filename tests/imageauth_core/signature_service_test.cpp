// The signature service's error answers, and how HashImageForSignedData
// passes on what the service says.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/imageauth_harness/image_digest.h"
#include "sim/image/pe_builder.h"
#include "test_support.h"

namespace authtest {
namespace {

TEST(SignatureService, HashRegionsErrors) {
  UINT8 digest[64];
  const char data[] = "abc";
  const void *addresses[] = {data};
  // The length is 3 and not sizeof(data), which is 4 with the terminating null. The expected value
  // is the well-known SHA-256 test vector for "abc".
  const UINTN lengths[] = {3};
  const void *nullAddress[] = {nullptr};
  auto hash = sim::SignatureService::HashRegions;
  EXPECT_EQ(hash(&EFI_HASH_ALGORITHM_SHA256_GUID, 1, addresses, lengths, digest), EFI_SUCCESS);
  EXPECT_EQ(Hex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash(&EFI_HASH_ALGORITHM_SHA224_GUID, 1, addresses, lengths, digest), EFI_UNSUPPORTED);
  EXPECT_EQ(hash(nullptr, 1, addresses, lengths, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hash(&EFI_HASH_ALGORITHM_SHA1_GUID, 1, addresses, lengths, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hash(&EFI_HASH_ALGORITHM_SHA1_GUID, 1, nullptr, lengths, digest), EFI_INVALID_PARAMETER);
  // Here the array itself is present but its one entry is null, which has to be refused too
  // because the region's length is 3.
  EXPECT_EQ(hash(&EFI_HASH_ALGORITHM_SHA1_GUID, 1, nullAddress, lengths, digest), EFI_INVALID_PARAMETER);
  // No regions: the digest of nothing.
  EXPECT_EQ(hash(&EFI_HASH_ALGORITHM_SHA256_GUID, 0, nullptr, nullptr, digest), EFI_SUCCESS);
  EXPECT_EQ(Hex(digest, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SignatureService, RefusesWhatIsNotAuthenticode) {
  ImageAuthHarness harness;
  SignatureServiceProtocol *p = harness.Service().Protocol();
  UINT8 algorithm = 0;
  void *data = &algorithm;
  UINTN size = 0;
  // 0x30 is the DER tag of a SEQUENCE, so the buffer starts like a SignedData but holds no valid
  // one.
  Bytes garbage(200, 0x30);
  EXPECT_EQ(p->VerifySignedData(p, garbage.data(), garbage.size(), nullptr, 0, &data, &size,
                                SIGNED_DATA_OP_DIGEST_ALGORITHM, SIGNED_DATA_FLAGS_QUERY),
            EFI_UNSUPPORTED);
  EXPECT_EQ(p->VerifySignedData(p, nullptr, 10, nullptr, 0, &data, &size, SIGNED_DATA_OP_DIGEST_ALGORITHM,
                                SIGNED_DATA_FLAGS_QUERY),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(harness.Service().OpenSignedDataCount(), 0u);
  // The image-level call passes the service's answer on unchanged.
  harness.SetImage(sim::PeBuilder().AddSection(".text", Bytes(0x200, 1)).Build());
  // The image set here can be hashed, so the error has to be the service's own.
  EXPECT_EQ(imageauth::HashImageForSignedData(garbage.data(), garbage.size()), EFI_UNSUPPORTED);
}

// A SignedData from a signing tool, re-used in place after its buffer was
// refilled with another one: the service must not answer from the old parse.
TEST(SignatureService, RefilledBufferIsParsedAgain) {
  if (!ToolAvailable("osslsigncode")) GTEST_SKIP() << "osslsigncode not installed";
  ScratchDir dir;
  TestKey key = MakeKey(dir, "Signer");
  // Two images signed alike give SignedData of the same size, so the
  // refilled buffer is passed with the same address and size.
  Bytes signatures[2];
  Bytes digests[2];
  for (int i = 0; i < 2; ++i) {
    // Fill bytes 1 and 2 give two images of the same layout with different digests.
    Bytes image = sim::PeBuilder().AddSection(".text", Bytes(0x200, static_cast<uint8_t>(1 + i))).Build();
    // Algorithm 1 is SHA-256, to match -h sha256 below. Hashing the unsigned image works because
    // the Authenticode digest leaves out what signing changes: the checksum, the security
    // directory entry and the certificate table.
    digests[i] = imageauth_harness::ComputeImageDigest(image, 1).digest;
    std::string in = (dir / ("image" + std::to_string(i))).string();
    std::string out = (dir / ("signed" + std::to_string(i))).string();
    WriteFile(in, image);
    ASSERT_EQ(RunCommand("osslsigncode sign -h sha256 -key '" + key.key.string() + "' -certs '" + key.cert.string() +
                         "' -in '" + in + "' -out '" + out + "'")
                  .status,
              0);
    signatures[i] = SignaturesOf(ReadFile(out)).at(0);
  }
  // With unequal sizes the service could notice the refill by the size alone, and the test would
  // prove nothing.
  ASSERT_EQ(signatures[0].size(), signatures[1].size());
  ImageAuthHarness harness;
  SignatureServiceProtocol *p = harness.Service().Protocol();
  Bytes anchor = ReadFile(key.der);
  Bytes buffer(signatures[0].size(), 0);
  // Overwrites the one shared buffer and verifies it with no release operation in between, so a
  // parse kept from the previous call would still be there. The digest is taken by value because
  // the call wants a non-const pointer.
  auto verifies = [&](const Bytes &signature, Bytes digest) {
    std::memcpy(buffer.data(), signature.data(), signature.size());
    void *data = digest.data();
    UINTN size = digest.size();
    return p->VerifySignedData(p, buffer.data(), buffer.size(), anchor.data(), anchor.size(), &data, &size,
                               SIGNED_DATA_OP_VERIFY_TRUSTED, SIGNED_DATA_FLAGS_VERIFY);
  };
  EXPECT_EQ(verifies(signatures[0], digests[0]), EFI_SUCCESS);
  // An answer from the parse of signatures[0] would fail here, since digests[1] is not the digest
  // it holds; in the next check it would wrongly succeed.
  EXPECT_EQ(verifies(signatures[1], digests[1]), EFI_SUCCESS);
  EXPECT_EQ(verifies(signatures[1], digests[0]), EFI_SECURITY_VIOLATION);
  // Unknown operations are refused.
  EXPECT_EQ(p->VerifySignedData(p, buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, 0x7F, 3),
            EFI_UNSUPPORTED);
}

// A service that answers operation 6 as told.
struct ScriptedService {
  // Has to stay the first member: Verify casts the protocol pointer straight back to
  // ScriptedService.
  SignatureServiceProtocol protocol{};
  EFI_STATUS status = EFI_SUCCESS;
  UINT8 algorithm = 1;
  static EFI_STATUS EFIAPI Verify(SignatureServiceProtocol *This, const void *, UINTN, const void *, UINTN, void **data,
                                  UINTN *, UINT8 operation, UINT32 flags) {
    auto *self = reinterpret_cast<ScriptedService *>(This);
    // Another operation or flag ends in EFI_ABORTED, a status no case below expects.
    if (operation != SIGNED_DATA_OP_DIGEST_ALGORITHM || flags != SIGNED_DATA_FLAGS_QUERY) return EFI_ABORTED;
    *static_cast<UINT8 *>(*data) = self->algorithm;
    // The algorithm byte has been written even when status is an error, so the caller has to go by
    // the status and not by the byte.
    return self->status;
  }
  ScriptedService() {
    protocol.VerifySignedData = Verify;
    protocol.HashRegions =
        [](SignatureServiceProtocol *, const EFI_GUID *g, UINTN n, const void *const *a, const UINTN *l, UINT8 *d)
            EFIAPI { return sim::SignatureService::HashRegions(g, n, a, l, d); };
  }
};

TEST(HashImageForSignedData, FollowsTheAlgorithmTheServiceNames) {
  ImageAuthHarness harness;
  ScriptedService scripted;
  imageauth::State().SignatureService = &scripted.protocol;
  const Bytes good = sim::PeBuilder().AddSection(".text", Bytes(0x200, 1)).Build();
  UINT8 signedData[4] = {};
  struct Case {
    const char *what;
    EFI_STATUS serviceStatus;
    UINT8 algorithm;
    bool hashable;
    EFI_STATUS expected;
    // Index expected in CurrentDigest afterwards: 2 or 0 for a digest that was computed, 4 where
    // the call fails and no digest may be left.
    UINTN digestIndex;
  };
  for (const Case &c :
       {Case{"sha384", EFI_SUCCESS, 2, true, EFI_SUCCESS, 2}, Case{"sha1", EFI_SUCCESS, 0, true, EFI_SUCCESS, 0},
        Case{"unknown algorithm byte", EFI_SUCCESS, 7, true, EFI_UNSUPPORTED, 4},
        Case{"service error", EFI_DEVICE_ERROR, 1, true, EFI_DEVICE_ERROR, 4},
        Case{"image cannot be hashed", EFI_SUCCESS, 1, false, EFI_SECURITY_VIOLATION, 4}}) {
    scripted.status = c.serviceStatus;
    scripted.algorithm = c.algorithm;
    // Without this the "sha1" case would leave index 0 behind, and the failing case after it could
    // find that old digest instead of 4.
    imageauth::HashImage(imageauth::HASH_ALG_NONE);  // no digest held
    // 100 zero bytes have no valid headers, so hashing fails although the service answered with a
    // known algorithm.
    harness.SetImage(c.hashable ? good : Bytes(100, 0));
    EXPECT_EQ(imageauth::HashImageForSignedData(signedData, sizeof(signedData)), c.expected) << c.what;
    EXPECT_EQ(imageauth::State().CurrentDigest.AlgorithmIndex, c.digestIndex) << c.what;
  }
}

}  // namespace
}  // namespace authtest
