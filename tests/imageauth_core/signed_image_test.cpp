// The Authenticode digest and the signature service against the tools that
// make real signatures: images signed here with osslsigncode and sbsign, and
// the distribution's signed shim and GRUB.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <memory>

#include "tools/imageauth_harness/image_digest.h"
#include "sim/image/pe_builder.h"
#include "test_support.h"

namespace authtest {
namespace {

namespace fs = std::filesystem;

// Fills a buffer with bytes that depend on their position. i * 7 repeats every 256 bytes, so i >>
// 8 is added to make neighbouring blocks differ: with seed 1, byte 0 is 1, byte 1 is 8 and byte
// 256 is 2.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// Builds an unsigned three-section image. The machine type follows the kind, because a PE32 header
// goes with I386 here and PE32+ with X64. The sizes 0x1234 and 0x40 are not multiples of 0x200,
// the usual file alignment, so section data does not simply end on such a boundary.
Bytes SampleImage(sim::PeKind kind) {
  return sim::PeBuilder()
      .Kind(kind)
      .Machine(kind == sim::PeKind::Pe32 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_X64)
      .AddSection(".text", Pattern(0x1234, 1),
                  EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ)
      .AddSection(".data", Pattern(0x800, 2))
      .AddSection(".reloc", Pattern(0x40, 3))
      .Build();
}

// ---------------------------------------------------------------- certificate parsing for the tests
struct Pkcs7Deleter {
  void operator()(PKCS7 *p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Deleter>;

// Returns null when the bytes do not parse. d2i_PKCS7 advances the pointer it is given, so it gets
// the local p.
Pkcs7Ptr ParsePkcs7(const Bytes &der) {
  const unsigned char *p = der.data();
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// With der null on entry, i2d_X509 allocates the output itself; it has to be released with
// OPENSSL_free once the bytes are copied.
Bytes CertDer(X509 *cert) {
  unsigned char *der = nullptr;
  int size = i2d_X509(cert, &der);
  Bytes bytes(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

// The carried certificate that issued the SignedData's signer.
Bytes IssuerOfSigner(PKCS7 *p7) {
  // The stack returned here is new but its certificates still belong to p7. Freeing the stack
  // alone is therefore right, and signer stays valid for as long as p7 does.
  STACK_OF(X509) *signers = PKCS7_get0_signers(p7, nullptr, 0);
  X509 *signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);
  STACK_OF(X509) *certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509 *c = sk_X509_value(certs, i);
    // The signer comes from this same list, so comparing pointers is enough to pass over it;
    // otherwise a self-signed signer would be reported as its own issuer. X509_check_issued takes
    // the issuer first and the subject second.
    if (c != signer && X509_check_issued(c, signer) == X509_V_OK) return CertDer(c);
  }
  // Empty means that the SignedData does not carry the issuer; the distribution test then falls
  // back to SignerOf.
  return {};
}

// The DER copy is made before the stack is freed, so the result does not depend on p7.
Bytes SignerOf(PKCS7 *p7) {
  STACK_OF(X509) *signers = PKCS7_get0_signers(p7, nullptr, 0);
  Bytes der = CertDer(sk_X509_value(signers, 0));
  sk_X509_free(signers);
  return der;
}

// A dbx certificate-hash entry: SHA-256 of the to-be-signed part, EFI_TIME.
Bytes TbsHashEntry(const Bytes &certDer) {
  const unsigned char *p = certDer.data();
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
  unsigned char *tbs = nullptr;
  // Encodes just the to-be-signed part, without the signature around it, into a buffer that
  // OpenSSL allocates.
  int size = i2d_re_X509_tbs(cert, &tbs);
  // 32 digest bytes and a 16-byte EFI_TIME make 48. The time part stays zero, as EVP_Digest writes
  // the first 32 bytes.
  Bytes entry(32 + sizeof(EFI_TIME), 0);
  unsigned int len = 0;
  EVP_Digest(tbs, static_cast<size_t>(size), entry.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_free(tbs);
  X509_free(cert);
  return entry;
}

// The RFC 3161 token of the signer's unsigned attributes and the
// time-stamping certificate that signed it.
struct Timestamp {
  Bytes token;
  // DER of the carried certificate that matches the token's signer; stays empty when none matches.
  Bytes tsa;
  // Seconds since 1970 in UTC; stays 0 when the token's time could not be read.
  uint64_t genTime = 0;
};

// Timestamp tokens carry certificate choices the PKCS#7 parser refuses; the
// CMS parser reads them.
std::optional<Timestamp> TimestampOf(PKCS7 *p7) {
  // Looks at the first signer alone.
  PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  // The final 1 makes OpenSSL accept the dotted form only, not object names.
  ASN1_OBJECT *oid = OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1);
  std::optional<Timestamp> found;
  // Stops at the first token that the CMS parser accepts; one that it rejects is passed over by
  // the continue below.
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr) && !found; ++i) {
    X509_ATTRIBUTE *a = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    if (OBJ_cmp(X509_ATTRIBUTE_get0_object(a), oid) != 0) continue;
    ASN1_TYPE *t = X509_ATTRIBUTE_get0_type(a, 0);
    Timestamp ts;
    // For a SEQUENCE the ASN1_TYPE holds the whole encoding, tag and length included, so the bytes
    // can go to the CMS parser as they are.
    ts.token.assign(t->value.sequence->data, t->value.sequence->data + t->value.sequence->length);
    const unsigned char *p = ts.token.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(ts.token.size()));
    if (cms == nullptr) continue;
    CMS_SignerInfo *signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    // The get1 call adds a reference to each certificate, which is why the stack is released below
    // with sk_X509_pop_free and not sk_X509_free.
    STACK_OF(X509) *certs = CMS_get1_certs(cms);
    for (int c = 0; c < sk_X509_num(certs); ++c) {
      if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(certs, c)) == 0) ts.tsa = CertDer(sk_X509_value(certs, c));
    }
    sk_X509_pop_free(certs, X509_free);
    ASN1_OCTET_STRING **content = CMS_get0_content(cms);
    // The signed content of the token is itself DER, a TSTInfo. Its decoder moves tp, not the
    // pointer inside cms.
    const unsigned char *tp = (*content)->data;
    TS_TST_INFO *info = d2i_TS_TST_INFO(nullptr, &tp, (*content)->length);
    struct tm tm {};
    if (info != nullptr && ASN1_TIME_to_tm(TS_TST_INFO_get_time(info), &tm) == 1) {
      // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
      ts.genTime = static_cast<uint64_t>(timegm(&tm));
    }
    TS_TST_INFO_free(info);
    CMS_ContentInfo_free(cms);
    // ts holds copies of its own, so it outlives the structures freed just above.
    found = ts;
  }
  ASN1_OBJECT_free(oid);
  return found;
}

// ---------------------------------------------------------------- images signed in the tests
struct SigningCase {
  const char *name;
  sim::PeKind kind;
  const char *tool;  // "osslsigncode" or "sbsign"
  // Passed to osslsigncode with -h; sbsign is run without it.
  const char *digest;
  // Index expected in CurrentDigest.AlgorithmIndex: 0 for SHA-1, 1 for SHA-256, 2 for SHA-384 and
  // 3 for SHA-512.
  UINTN algorithm;
};

class SignedInTest : public ::testing::TestWithParam<SigningCase> {};

// Signs a sample image with a real tool and checks that the driver's digest is the one inside the
// signature. The service does the comparing: it gets the driver's digest together with the tool's
// signature. Changing the image afterwards shows that the earlier success depended on that digest.
TEST_P(SignedInTest, DigestEqualsSignatureAndPesign) {
  const SigningCase &c = GetParam();
  if (!ToolAvailable(c.tool) || !ToolAvailable("pesign")) GTEST_SKIP() << c.tool << " or pesign not installed";
  ScratchDir dir;
  TestKey signer = MakeKey(dir, "Test Signer");
  TestKey unrelated = MakeKey(dir, "Unrelated");
  WriteFile(dir / "image.efi", SampleImage(c.kind));
  std::string in = (dir / "image.efi").string(), out = (dir / "signed.efi").string();
  CommandResult sign =
      std::string(c.tool) == "sbsign"
          ? RunCommand("sbsign --key '" + signer.key.string() + "' --cert '" + signer.cert.string() + "' --output '" +
                       out + "' '" + in + "'")
          : RunCommand("osslsigncode sign -h " + std::string(c.digest) + " -key '" + signer.key.string() +
                       "' -certs '" + signer.cert.string() + "' -in '" + in + "' -out '" + out + "'");
  ASSERT_EQ(sign.status, 0) << sign.err;

  Bytes signedImage = ReadFile(out);
  std::vector<Bytes> signatures = SignaturesOf(signedImage);
  ASSERT_EQ(signatures.size(), 1u);
  ImageAuthHarness harness;
  harness.SetImage(signedImage);
  imageauth::ImageFacts facts{};
  // Checks the headers as the tool left them, so a rejected header shows up here and not as a
  // hashing failure below.
  ASSERT_EQ(imageauth::ValidateImageHeaders(imageauth::ImageReadFromBuffer,
                                            const_cast<uint8_t *>(harness.Image().data()), &facts),
            EFI_SUCCESS);
  ASSERT_EQ(imageauth::HashImageForSignedData(signatures[0].data(), signatures[0].size()), EFI_SUCCESS);
  // A reference into the driver's state, so it also shows the digest that HashImage stores for the
  // tampered image below.
  imageauth::DigestRecord &digest = imageauth::State().CurrentDigest;
  EXPECT_EQ(digest.AlgorithmIndex, c.algorithm);

  // Operation 1 succeeds only when the digest in the signature is ours.
  Bytes trusted = ReadFile(signer.der);
  void *data = digest.Digest;
  UINTN size = digest.Size;
  EXPECT_EQ(Verify(harness.Service(), signatures[0], trusted, SIGNED_DATA_OP_VERIFY_TRUSTED, &data, &size),
            EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(
      Verify(harness.Service(), signatures[0], ReadFile(unrelated.der), SIGNED_DATA_OP_VERIFY_TRUSTED, &data, &size)));

  // PesignHash names no digest algorithm and pesign uses SHA-256 by default, so its answer can be
  // compared in the SHA-256 cases alone.
  if (c.algorithm == imageauth::HASH_ALG_SHA256) {
    EXPECT_EQ(harness.DigestHex(), PesignHash(out));
  }

  // One changed byte of a section: the digest no longer matches the signature.
  Bytes tampered = signedImage;
  // Offset 0x405 has to land in hashed section data. A flip in the checksum field or the
  // certificate table would leave the Authenticode digest as it was.
  tampered[0x400 + 5] ^= 1;
  harness.SetImage(tampered);
  ASSERT_TRUE(imageauth::HashImage(c.algorithm));
  // Both variables went to the service by address above, so they are set again from the new
  // digest. Signature and anchor are the ones that succeeded before; what differs is the digest.
  data = digest.Digest;
  size = digest.Size;
  EXPECT_EQ(Verify(harness.Service(), signatures[0], trusted, SIGNED_DATA_OP_VERIFY_TRUSTED, &data, &size),
            EFI_SECURITY_VIOLATION);
}

// Both header kinds are covered because PE32 and PE32+ keep the security directory entry at
// different offsets. The case name becomes part of the test name, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tools, SignedInTest,
    ::testing::Values(SigningCase{"OsslsigncodeSha256Pe32Plus", sim::PeKind::Pe32Plus, "osslsigncode", "sha256", 1},
                      SigningCase{"OsslsigncodeSha256Pe32", sim::PeKind::Pe32, "osslsigncode", "sha256", 1},
                      SigningCase{"OsslsigncodeSha1", sim::PeKind::Pe32Plus, "osslsigncode", "sha1", 0},
                      SigningCase{"OsslsigncodeSha384", sim::PeKind::Pe32Plus, "osslsigncode", "sha384", 2},
                      SigningCase{"OsslsigncodeSha512", sim::PeKind::Pe32Plus, "osslsigncode", "sha512", 3},
                      SigningCase{"Sbsign", sim::PeKind::Pe32Plus, "sbsign", "sha256", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A signature through an intermediate, with a timestamp from a test TSA.
TEST(SignedInTestChain, IntermediateAnchorsAndTimestampTime) {
  if (!ToolAvailable("osslsigncode")) GTEST_SKIP() << "osslsigncode not installed";
  ScratchDir dir;
  // Two separate hierarchies are made: root, CA and leaf for the code signature, TSA root and TSA
  // for the timestamp. Neither may vouch for the other's part below.
  TestKey root = MakeKey(dir, "Test Root", "-addext basicConstraints=critical,CA:TRUE");
  TestKey ca = MakeIssuedKey(dir, "Test CA", root, IntermediateCa);
  TestKey leaf = MakeIssuedKey(dir, "Test Leaf", ca, CodeSigningLeaf);
  TestKey tsaRoot = MakeKey(dir, "Test TSA Root", "-addext basicConstraints=critical,CA:TRUE");
  TestKey tsa = MakeIssuedKey(dir, "Test TSA", tsaRoot, TimeStampingLeaf);
  std::ofstream chain(dir / "chain.pem");
  // Leaf and CA go into the file but the root does not. That is why the signer chain has two
  // entries further down and the root has to be matched as an issuer.
  chain << std::ifstream(leaf.cert).rdbuf() << std::ifstream(ca.cert).rdbuf();
  // Closing flushes the file before osslsigncode, another process, reads it.
  chain.close();
  std::ofstream tsaChain(dir / "tsa-chain.pem");
  tsaChain << std::ifstream(tsa.cert).rdbuf() << std::ifstream(tsaRoot.cert).rdbuf();
  tsaChain.close();

  constexpr uint64_t SigningTime = 1700000000;  // 2023-11-14T22:13:20Z
  WriteFile(dir / "image.efi", SampleImage(sim::PeKind::Pe32Plus));
  CommandResult sign =
      RunCommand("osslsigncode sign -h sha256 -key '" + leaf.key.string() + "' -certs '" +
                 (dir / "chain.pem").string() + "' -TSA-certs '" + (dir / "tsa-chain.pem").string() + "' -TSA-key '" +
                 tsa.key.string() + "' -TSA-time " + std::to_string(SigningTime) + " -in '" +
                 (dir / "image.efi").string() + "' -out '" + (dir / "signed.efi").string() + "'");
  ASSERT_EQ(sign.status, 0) << sign.err;
  Bytes image = ReadFile(dir / "signed.efi");
  std::vector<Bytes> signatures = SignaturesOf(image);
  ASSERT_EQ(signatures.size(), 1u);

  ImageAuthHarness harness;
  harness.SetImage(image);
  ASSERT_EQ(imageauth::HashImageForSignedData(signatures[0].data(), signatures[0].size()), EFI_SUCCESS);
  imageauth::DigestRecord &digest = imageauth::State().CurrentDigest;
  // Sets data and size afresh for each call, because the timestamp operation hands its result back
  // in size: without this, the next call would get 1700000000 as the digest length.
  auto op = [&](const Bytes &trusted, UINT8 operation, UINTN *size) {
    void *data = digest.Digest;
    *size = digest.Size;
    return Verify(harness.Service(), signatures[0], trusted, operation, &data, size);
  };
  UINTN size = 0;
  // Any certificate of the chain may be the trust anchor, the signer included.
  EXPECT_EQ(op(ReadFile(root.der), SIGNED_DATA_OP_VERIFY_TRUSTED, &size), EFI_SUCCESS);
  EXPECT_EQ(op(ReadFile(ca.der), SIGNED_DATA_OP_VERIFY_TRUSTED, &size), EFI_SUCCESS);
  EXPECT_EQ(op(ReadFile(leaf.der), SIGNED_DATA_OP_VERIFY_TRUSTED, &size), EFI_SUCCESS);
  EXPECT_NE(op(ReadFile(tsaRoot.der), SIGNED_DATA_OP_VERIFY_TRUSTED, &size), EFI_SUCCESS);

  // The root is not carried, but it issued the top of the chain: forbidden too.
  EXPECT_EQ(op(ReadFile(root.der), SIGNED_DATA_OP_CHECK_FORBIDDEN, &size), EFI_SUCCESS);
  // The sense is reversed for this operation: EFI_SUCCESS means that the entry forbids the
  // signature, EFI_NOT_FOUND that it does not apply.
  EXPECT_EQ(op(ReadFile(ca.der), SIGNED_DATA_OP_CHECK_FORBIDDEN, &size), EFI_SUCCESS);
  EXPECT_EQ(op(TbsHashEntry(ReadFile(leaf.der)), SIGNED_DATA_OP_CHECK_FORBIDDEN, &size), EFI_SUCCESS);
  EXPECT_EQ(op(ReadFile(tsaRoot.der), SIGNED_DATA_OP_CHECK_FORBIDDEN, &size), EFI_NOT_FOUND);
  EXPECT_EQ(op(TbsHashEntry(ReadFile(tsaRoot.der)), SIGNED_DATA_OP_CHECK_FORBIDDEN, &size), EFI_NOT_FOUND);
  // One byte short of the 48-byte hash entry that TbsHashEntry builds, and no certificate either,
  // so it has to be an error.
  EXPECT_TRUE(EFI_ERROR(op(Bytes(47, 0), SIGNED_DATA_OP_CHECK_FORBIDDEN, &size)));

  // The timestamp verifies against the TSA's root or the TSA itself, not the
  // code-signing root.
  ASSERT_EQ(op(ReadFile(tsaRoot.der), SIGNED_DATA_OP_VERIFY_TIMESTAMP, &size), EFI_SUCCESS);
  // For this operation size carries the signing time in seconds, not a length.
  EXPECT_EQ(size, SigningTime);
  ASSERT_EQ(op(ReadFile(tsa.der), SIGNED_DATA_OP_VERIFY_TIMESTAMP, &size), EFI_SUCCESS);
  EXPECT_EQ(size, SigningTime);
  EXPECT_EQ(op(ReadFile(root.der), SIGNED_DATA_OP_VERIFY_TIMESTAMP, &size), EFI_SECURITY_VIOLATION);

  // Audit lists: the chain as carried, signer first; the rest.
  void *list = nullptr;
  UINTN listSize = 0;
  ASSERT_EQ(Verify(harness.Service(), signatures[0], {}, SIGNED_DATA_OP_SIGNER_CHAIN, &list, &listSize), EFI_SUCCESS);
  std::vector<Bytes> chainCerts = CertificateListItems(list, listSize);
  // CertificateListItems has copied the certificates out, so the list can go back to the pool it
  // was allocated from.
  harness.BootServices()->FreePool(list);
  ASSERT_EQ(chainCerts.size(), 2u);
  EXPECT_EQ(chainCerts[0], ReadFile(leaf.der));
  EXPECT_EQ(chainCerts[1], ReadFile(ca.der));
  ASSERT_EQ(Verify(harness.Service(), signatures[0], {}, SIGNED_DATA_OP_OTHER_CERTIFICATES, &list, &listSize),
            EFI_SUCCESS);
  EXPECT_TRUE(CertificateListItems(list, listSize).empty());
  // An empty list is still a buffer: its single byte is the count, 0, and it has to be freed as
  // well.
  EXPECT_EQ(listSize, 1u);
  harness.BootServices()->FreePool(list);
  // Verify releases the SignedData after its operation, so a count above 0 would point to a parse
  // left open on some path.
  EXPECT_EQ(harness.Service().OpenSignedDataCount(), 0u);
}

// ---------------------------------------------------------------- the distribution's signed binaries
struct DistributionCase {
  const char *file;
  // Number of PKCS signatures expected in the file's certificate table.
  size_t signatures;
  bool timestamped;  // every signature carries an RFC 3161 timestamp
};

class DistributionBinary : public ::testing::TestWithParam<DistributionCase> {
 protected:
  // A skip in SetUp keeps the test body from running, so the body can rely on the file and on
  // pesign being there.
  void SetUp() override {
    path_ = SignedBinary(GetParam().file);
    if (!fs::exists(path_)) {
      GTEST_SKIP() << path_ << " is absent; run tests/imageauth_core/fetch-signed-binaries " << path_.parent_path();
    }
    if (!ToolAvailable("pesign")) GTEST_SKIP() << "pesign not installed";
  }
  fs::path path_;
};

TEST_P(DistributionBinary, DigestEqualsPesignAndEverySignature) {
  Bytes image = ReadFile(path_);
  std::string pesign = PesignHash(path_);
  imageauth_harness::ImageDigest computed = imageauth_harness::ComputeImageDigest(image, 1);
  ASSERT_TRUE(computed.hashed) << computed.reason;
  EXPECT_EQ(imageauth_harness::HexString(computed.digest), pesign);

  std::vector<Bytes> signatures = SignaturesOf(image);
  ASSERT_EQ(signatures.size(), GetParam().signatures);
  ScratchDir dir;
  TestKey unrelated = MakeKey(dir, "Unrelated");
  ImageAuthHarness harness;
  harness.SetImage(image);
  for (const Bytes &signature : signatures) {
    // signature refers to an element of the vector itself, so the pointer difference is its index.
    SCOPED_TRACE("signature " + std::to_string(&signature - signatures.data()));
    ASSERT_EQ(imageauth::HashImageForSignedData(signature.data(), signature.size()), EFI_SUCCESS);
    imageauth::DigestRecord &digest = imageauth::State().CurrentDigest;
    ASSERT_EQ(digest.AlgorithmIndex, imageauth::HASH_ALG_SHA256);
    EXPECT_EQ(harness.DigestHex(), pesign);

    Pkcs7Ptr p7 = ParsePkcs7(signature);
    ASSERT_TRUE(p7);
    // The certificate that issued the signer when the SignedData carries it
    // (Microsoft's signatures do), else the signer itself.
    Bytes issuer = IssuerOfSigner(p7.get());
    // Self-issued or not, the signer can serve as the anchor, as the chain test shows for its
    // leaf.
    if (issuer.empty()) issuer = SignerOf(p7.get());
    // Declared outside the lambda because the timestamp time is read from it after the call.
    UINTN size = 0;
    auto op = [&](const Bytes &trusted, UINT8 operation) {
      void *data = digest.Digest;
      size = digest.Size;
      return Verify(harness.Service(), signature, trusted, operation, &data, &size);
    };
    // The certificates expired long ago by this machine's clock; firmware does not look.
    EXPECT_EQ(op(issuer, SIGNED_DATA_OP_VERIFY_TRUSTED), EFI_SUCCESS);
    EXPECT_EQ(op(ReadFile(unrelated.der), SIGNED_DATA_OP_VERIFY_TRUSTED), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(op(issuer, SIGNED_DATA_OP_CHECK_FORBIDDEN), EFI_SUCCESS);
    // The hash entry names the signer, while the check before it used a whole certificate; both
    // forms have to match.
    EXPECT_EQ(op(TbsHashEntry(SignerOf(p7.get())), SIGNED_DATA_OP_CHECK_FORBIDDEN), EFI_SUCCESS);
    EXPECT_EQ(op(ReadFile(unrelated.der), SIGNED_DATA_OP_CHECK_FORBIDDEN), EFI_NOT_FOUND);

    std::optional<Timestamp> ts = TimestampOf(p7.get());
    // Checked in both directions: a timestamp that is missing where one is listed fails, and so
    // does an unexpected one.
    ASSERT_EQ(ts.has_value(), GetParam().timestamped);
    if (!ts) continue;
    // An empty certificate or a zero time would mean that TimestampOf got only part of the token,
    // and the comparisons below would say nothing.
    ASSERT_FALSE(ts->tsa.empty());
    ASSERT_NE(ts->genTime, 0u);
    ASSERT_EQ(op(ts->tsa, SIGNED_DATA_OP_VERIFY_TIMESTAMP), EFI_SUCCESS);
    EXPECT_EQ(size, ts->genTime);
    // The code-signing issuer did not issue the timestamp, so it may not serve as its anchor.
    EXPECT_EQ(op(issuer, SIGNED_DATA_OP_VERIFY_TIMESTAMP), EFI_SECURITY_VIOLATION);
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, DistributionBinary,
                         ::testing::Values(DistributionCase{"shimx64.efi.signed", 2, true},
                                           DistributionCase{"grubx64.efi.signed", 1, false}),
                         [](const auto &info) {
                           // Test names may not contain dots, so the name is cut at the first one:
                           // "shimx64.efi.signed" becomes "shimx64".
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace authtest
