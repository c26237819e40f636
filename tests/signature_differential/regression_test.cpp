// Signatures a lax verifier lets through, each built for real (the
// attributes, certificates and RSA values are signed, only the one rule
// under test is broken): both services must refuse them, or, for the
// revocation cases, find the revoked certificate.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>

#include "builder.h"
#include "corpus.h"
#include "imageauth_core/test_support.h"
#include "tools/imageauth_harness/image_digest.h"
#include "sim/image/pe_builder.h"

namespace differential {
namespace {

// A root, an intermediate and a signer, and a recipe that verifies against
// the root: every case starts from it and breaks one thing.
struct Fixture {
  // The order of these members matters: they are initialized as declared, and each issued
  // certificate takes the address of the one above it.
  Cert root = MakeCert({"Regression Root", nullptr, "", nullptr, nullptr, kCaExtensions});
  Cert intermediate =
      MakeCert({"Regression Intermediate", &root, "", nullptr, nullptr, kCaExtensions, EVP_sha256(), 2});
  Cert signer = MakeCert({"Regression Signer", &intermediate, "", nullptr, nullptr, kLeafExtensions, EVP_sha256(), 3});
  // Has no part in any chain; it stands in wherever a well-formed certificate must not match.
  Cert unrelated = MakeCert({"Regression Unrelated", nullptr, "", nullptr, nullptr, kCaExtensions});
  // The root is left out of the certificates, so the chain is complete only when the caller passes
  // it as the trusted entry. The recipe points at this fixture's signer, so the fixture must
  // outlive it.
  Recipe Good() const {
    Recipe r;
    r.signer = &signer;
    r.certificates = {signer.der, intermediate.der};
    return r;
  }
  // A three-certificate chain whose intermediate is made by Spec's tweak.
  Recipe WithIntermediate(const CertSpec &spec, Cert *made) const {
    *made = MakeCert(spec);
    // The leaf keeps the fixture's signer key and extensions, so the intermediate is the one thing
    // that differs from the good chain.
    Cert leaf = MakeCert({"Regression Signer", made, "", nullptr, signer.key, kLeafExtensions, EVP_sha256(), 4});
    Recipe r;
    r.certificates = {leaf.der, made->der};
    held.push_back(std::make_unique<Cert>(leaf));
    r.signer = held.back().get();
    return r;
  }
  // A Recipe holds only a pointer to its signer, and the leaf above is a local. The copy kept here
  // lives as long as the fixture, and unique_ptr keeps its address fixed while the vector grows.
  // It is mutable because F() hands out a const fixture.
  mutable std::vector<std::unique_ptr<Cert>> held;
};

// Built on first use and then shared, so the keys are made once per run and nothing here depends
// on the order of static initialization.
const Fixture &F() {
  static const Fixture fixture;
  return fixture;
}

// The recipe is a function so that keys and certificates are made when the test runs, not while
// the table is initialized and the tests are registered.
struct Case {
  const char *name;
  std::function<Recipe()> recipe;
  UINT8 operation;
  EFI_STATUS expected;  // what both services answer
};

// Has to equal the image digest a Recipe signs when imageDigest is not set; the good case verifies
// only because it does.
const Bytes kDigest(32, 0x5A);

// Operation 6 only asks for the digest algorithm and gets no anchor. The other operations get the
// fixture's root.
Outcome RunCase(DualService &services, SignatureServiceProtocol *p, const Case &c, const Bytes &signedData) {
  Bytes trusted = c.operation == SIGNED_DATA_OP_DIGEST_ALGORITHM ? Bytes{} : F().root.der;
  return services.Run(p, signedData, trusted, c.operation, kDigest);
}

// Overwriting it from case to case does no harm: WithIntermediate copies the encoded bytes into
// the recipe and issues the leaf before it returns.
Cert gMade;  // the tweaked intermediate of the current case

// Two kinds of refusal are told apart. Signatures with a broken structure are put to operation 6,
// which has no anchor to fail on, and must answer EFI_UNSUPPORTED. Those with a sound structure go
// through full verification and must answer EFI_SECURITY_VIOLATION. The first entry is the
// control: if the unbroken recipe did not verify, the refusals below would mean nothing.
const Case kCases[] = {
    {"GoodSignatureVerifies", [] { return F().Good(); }, SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SUCCESS},
    {"MessageDigestNotOfTheContent",
     [] {
       Recipe r = F().Good();
       r.wrongMessageDigest = true;
       return r;
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
    {"SignerSignatureWrong",
     [] {
       Recipe r = F().Good();
       r.flipSignature = true;
       return r;
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
    {"SignerCertificateSignatureWrong",
     [] {
       Recipe r = F().Good();
       // Entry 0 is the signer's certificate and entry 1 the intermediate, in the order Good()
       // lists them. r.signer still names the intact certificate, so only the carried copy is
       // touched.
       r.certificates[0] = WithSignatureBroken(r.certificates[0]);
       return r;
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
    {"IntermediateSignatureWrong",
     [] {
       Recipe r = F().Good();
       r.certificates[1] = WithSignatureBroken(r.certificates[1]);
       return r;
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
    {"TwoSignerInfos",
     [] {
       Recipe r = F().Good();
       r.signerInfos = 2;
       return r;
     },
     SIGNED_DATA_OP_DIGEST_ALGORITHM, EFI_UNSUPPORTED},
    {"DuplicateMessageDigest",
     [] {
       Recipe r = F().Good();
       r.messageDigests = 2;
       return r;
     },
     SIGNED_DATA_OP_DIGEST_ALGORITHM, EFI_UNSUPPORTED},
    {"DuplicateContentType",
     [] {
       Recipe r = F().Good();
       r.contentTypes = 2;
       return r;
     },
     SIGNED_DATA_OP_DIGEST_ALGORITHM, EFI_UNSUPPORTED},
    {"ContentTypeNotSpcIndirectData",
     [] {
       Recipe r = F().Good();
       r.contentTypeOid = kDataOid;
       return r;
     },
     SIGNED_DATA_OP_DIGEST_ALGORITHM, EFI_UNSUPPORTED},
    {"SignerInfoAndDigestInfoAlgorithmsDiffer",
     [] {
       Recipe r = F().Good();
       // Changes the algorithm named beside the content digest and leaves the signer's own choice
       // alone, so the two disagree.
       r.digestInfoMd = EVP_sha512();
       return r;
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
    {"OuterAndTbsSignatureAlgorithmsDiffer",
     [] {
       // The TBS names SHA-1; the outer algorithm and the real signature
       // are SHA-256: a verifier that trusts the outer field accepts it.
       Cert sha1Intermediate = MakeCert(
           {"Regression Intermediate", &F().root, "", nullptr, F().intermediate.key, kCaExtensions, EVP_sha1(), 5});
       // The replacement has the fixture intermediate's name and key, so the signer's certificate
       // still chains through it and the mismatch of algorithms is what remains to refuse.
       Recipe r = F().Good();
       r.certificates[1] = WithOuterResigned(sha1Intermediate.der, F().root.key, EVP_sha256());
       return r;
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
    {"NonCaIssuer",
     [] {
       return F().WithIntermediate({"Regression Non-CA",
                                    &F().root,
                                    "",
                                    nullptr,
                                    nullptr,
                                    {{"basicConstraints", "critical,CA:FALSE"}},
                                    EVP_sha256(),
                                    6},
                                   &gMade);
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
    {"KeyUsageWithoutKeyCertSign",
     [] {
       return F().WithIntermediate(
           {"Regression No CertSign",
            &F().root,
            "",
            nullptr,
            nullptr,
            {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "critical,digitalSignature"}},
            EVP_sha256(),
            7},
           &gMade);
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
    {"UnknownCriticalExtension",
     [] {
       // A copy, so the shared extension list stays as it is. The added extension holds a DER NULL
       // under an identifier neither service knows; X.509 demands refusal because it is marked
       // critical.
       auto extensions = kCaExtensions;
       extensions.push_back({"1.3.6.1.4.1.55555.1", "critical,DER:05:00"});
       return F().WithIntermediate(
           {"Regression Critical", &F().root, "", nullptr, nullptr, extensions, EVP_sha256(), 8}, &gMade);
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
    {"Rsa1024Signer",
     [] {
       // Static because the recipe keeps a pointer to it after the lambda has returned.
       static const Cert small =
           MakeCert({"Regression Small", nullptr, "", nullptr, MakeRsaKey(1024), kLeafExtensions});
       Recipe r;
       r.signer = &small;
       r.certificates = {small.der};
       return r;
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
    {"SignatureNotBelowModulus",
     [] {
       Recipe r = F().Good();
       // A valid RSA signature value lies below the modulus n, so n itself is the smallest value
       // out of range.
       r.signatureValue = ModulusOf(F().signer.key);
       return r;
     },
     SIGNED_DATA_OP_VERIFY_TRUSTED, EFI_SECURITY_VIOLATION},
};

class Regression : public ::testing::TestWithParam<Case> {};

// Each service is held to the expected status separately, since two equal but wrong answers would
// pass a plain comparison. Both see the same encoded bytes.
TEST_P(Regression, BothServicesAnswer) {
  const Case &c = GetParam();
  Bytes signedData = BuildSignedData(c.recipe());
  DualService services;
  Outcome host = RunCase(services, services.Host(), c, signedData);
  Outcome firmware = RunCase(services, services.Firmware(), c, signedData);
  EXPECT_EQ(host.status, c.expected) << "host " << Describe(host);
  EXPECT_EQ(firmware.status, c.expected) << "firmware " << Describe(firmware);
}

INSTANTIATE_TEST_SUITE_P(Rules, Regression, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- cases with their own anchors

Outcome Both(DualService &services, const Bytes &signedData, const Bytes &trusted, UINT8 operation,
             const Bytes &digest = kDigest) {
  // Stricter than Agrees(): status and value must be identical, with no tolerated differences. As
  // the two are then equal, returning the firmware's outcome lets a caller state the expected
  // verdict once.
  Outcome host = services.Run(services.Host(), signedData, trusted, operation, digest);
  Outcome firmware = services.Run(services.Firmware(), signedData, trusted, operation, digest);
  EXPECT_EQ(host, firmware) << "host " << Describe(host) << ", firmware " << Describe(firmware);
  return firmware;
}

TEST(Rules, PathLengthConstraintOfTheAnchorIsHonoured) {
  // Same key and name as the root, but pathlen 0: as an anchor it may sign
  // the signer directly, not the intermediate that signs the signer.
  const Fixture &f = F();
  // Because name and key are the root's, the intermediate's signature still verifies under it, and
  // the path length is left as the reason to refuse.
  Cert strictRoot =
      MakeCert({"Regression Root",
                nullptr,
                "",
                nullptr,
                f.root.key,
                {{"basicConstraints", "critical,CA:TRUE,pathlen:0"}, {"keyUsage", "critical,keyCertSign"}},
                EVP_sha256(),
                9});
  DualService services;
  Bytes signedData = BuildSignedData(f.Good());
  EXPECT_EQ(Both(services, signedData, f.root.der, SIGNED_DATA_OP_VERIFY_TRUSTED).status, EFI_SUCCESS);
  // Below this anchor the path has one intermediate CA, and pathlen 0 allows none.
  EXPECT_EQ(Both(services, signedData, strictRoot.der, SIGNED_DATA_OP_VERIFY_TRUSTED).status, EFI_SECURITY_VIOLATION);
  // The intermediate itself as the anchor has no intermediates below it.
  EXPECT_EQ(Both(services, signedData, f.intermediate.der, SIGNED_DATA_OP_VERIFY_TRUSTED).status, EFI_SUCCESS);
}

// Long-lived roots still sign with SHA-1; the policy accepts it in
// certificate signatures, on both services.
TEST(Rules, Sha1CertificateSignaturesAccepted) {
  const Fixture &f = F();
  // Names and keys are the fixture's, so compared with the good chain it is the hash in the two
  // certificate signatures that changes.
  Cert intermediate =
      MakeCert({"Regression Intermediate", &f.root, "", nullptr, f.intermediate.key, kCaExtensions, EVP_sha1(), 30});
  Cert signer =
      MakeCert({"Regression Signer", &intermediate, "", nullptr, f.signer.key, kLeafExtensions, EVP_sha1(), 31});
  Recipe r;
  r.signer = &signer;
  r.certificates = {signer.der, intermediate.der};
  DualService services;
  EXPECT_EQ(Both(services, BuildSignedData(r), f.root.der, SIGNED_DATA_OP_VERIFY_TRUSTED).status, EFI_SUCCESS);
}

TEST(Rules, Pkcs1ForgeryAgainstExponentThree) {
  // One self-signed certificate is signer and anchor at once, so no other link in a chain can
  // decide the outcome.
  Cert root = MakeCert({"Regression E3", nullptr, "", nullptr, MakeRsaKey(2048, 3), kCaExtensions});
  Recipe r;
  r.signer = &root;
  r.certificates = {root.der};
  DualService services;
  // The key itself is acceptable: an honest signature with it verifies.
  EXPECT_EQ(Both(services, BuildSignedData(r), root.der, SIGNED_DATA_OP_VERIFY_TRUSTED).status, EFI_SUCCESS);
  r.forgeExponent3 = true;
  // What the forgery decrypts to starts like a real encoding, so a verifier
  // that parses the block instead of comparing it whole would take it.
  Bytes forged = CubeRootForgery(Bytes(32, 0x11), 256);
  // Applies the public key to the forged value without removing any padding, which yields the
  // whole 256-byte block a verifier would see.
  Bytes recovered(256);
  size_t size = recovered.size();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(root.key.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &size, forged.data(), forged.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  // A real block for a 2048-bit key and SHA-256 has 202 bytes of FF: 256 less three framing bytes
  // and the 51-byte DigestInfo. This one has a single FF and then the DigestInfo, which leaves the
  // bytes behind it free for the forger. Finding this prefix shows that the forgery is a
  // meaningful one before it is used.
  Bytes prefix =
      Cat({{0x00, 0x01, 0xFF, 0x00}, Seq({Seq({Oid("2.16.840.1.101.3.4.2.1"), Null()}), Octets(Bytes(32, 0x11))})});
  ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), recovered.begin()));
  EXPECT_EQ(Both(services, BuildSignedData(r), root.der, SIGNED_DATA_OP_VERIFY_TRUSTED).status, EFI_SECURITY_VIOLATION);
}

// s + n decrypts like s; only the check that s is below n tells them apart.
TEST(Rules, SignatureValuePlusModulusIsRefused) {
  // A modulus with its top byte below A0 leaves more than 60 of 100 (hexadecimal) above it. s + n
  // therefore fits into 256 bytes for at least three in five values of s, and 32 attempts are
  // ample. Being static, the key is searched for once.
  static const KeyPtr key = [] {
    for (;;) {
      KeyPtr k = MakeRsaKey(2048);
      if (ModulusOf(k)[0] < 0xA0) return k;  // leaves room above n in 256 bytes
    }
  }();
  Cert self = MakeCert({"Regression Wrap", nullptr, "", nullptr, key, kCaExtensions});
  DualService services;
  BIGNUM *n = BN_bin2bn(ModulusOf(key).data(), 256, nullptr);
  for (int attempt = 0; attempt < 32; ++attempt) {
    Recipe r;
    r.signer = &self;
    r.certificates = {self.der};
    // PKCS #1 v1.5 signing is deterministic: the same content would give the same s on every
    // attempt, so each one signs another digest.
    r.imageDigest = Bytes(32, static_cast<uint8_t>(attempt));
    Bytes honest = BuildSignedData(r);
    // The digest is passed explicitly because the default, kDigest, is not what this recipe signs.
    // This also shows that s is good before n is added to it.
    ASSERT_EQ(Both(services, honest, self.der, SIGNED_DATA_OP_VERIFY_TRUSTED, r.imageDigest).status, EFI_SUCCESS);
    Bytes value = SignatureValueOf(honest);
    BIGNUM *s = BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr);
    BN_add(s, s, n);
    // The sum needs a 257th byte and cannot be written as a signature of this key; the next
    // attempt gets another s.
    if (BN_num_bytes(s) > 256) {
      BN_free(s);
      continue;
    }
    Bytes wrapped(256);
    BN_bn2binpad(s, wrapped.data(), 256);
    BN_free(s);
    // Everything else in the recipe is unchanged, so the second build differs from the accepted
    // one in the signature value.
    r.signatureValue = wrapped;
    EXPECT_EQ(Both(services, BuildSignedData(r), self.der, SIGNED_DATA_OP_VERIFY_TRUSTED, r.imageDigest).status,
              EFI_SECURITY_VIOLATION);
    // One wrapped value refused settles the matter, so the test ends here; running out of attempts
    // counts as a failure.
    BN_free(n);
    return;
  }
  BN_free(n);
  FAIL() << "no signature left room for s + n";
}

TEST(Rules, ContentDigestNotOfTheImage) {
  DualService services;
  Bytes other = kDigest;
  // Turns the last byte from 5A into 5B. The signature is intact, so the refusal has to come from
  // comparing its content digest with the caller's.
  other[31] ^= 1;
  EXPECT_EQ(Both(services, BuildSignedData(F().Good()), F().root.der, SIGNED_DATA_OP_VERIFY_TRUSTED, other).status,
            EFI_SECURITY_VIOLATION);
}

TEST(Rules, CertificateLoopAndOneNameManyTimesEndQuickly) {
  // A and B issue each other; the signer hangs off A; the anchor is elsewhere.
  KeyPtr ka = MakeRsaKey(2048), kb = MakeRsaKey(2048);
  // Breaks the circle of construction: B needs an issuer before A exists. The final A has the same
  // name and key, so B's signature verifies under it too. This first A is not carried in the
  // signature.
  Cert tempA = MakeCert({"Loop A", nullptr, "", nullptr, ka, kCaExtensions});
  Cert b = MakeCert({"Loop B", &tempA, "", nullptr, kb, kCaExtensions, EVP_sha256(), 2});
  Cert a = MakeCert({"Loop A", &b, "", nullptr, ka, kCaExtensions, EVP_sha256(), 3});
  Cert signer = MakeCert({"Loop Signer", &a, "", nullptr, nullptr, kLeafExtensions, EVP_sha256(), 4});
  Recipe loop;
  loop.signer = &signer;
  loop.certificates = {signer.der, a.der, b.der};
  DualService services;
  Bytes looped = BuildSignedData(loop);
  EXPECT_EQ(Both(services, looped, F().root.der, SIGNED_DATA_OP_VERIFY_TRUSTED).status, EFI_SECURITY_VIOLATION);
  // With B as anchor the path signer, A, B ends there, although B names an issuer of its own. The
  // loop alone does not make a signature invalid.
  EXPECT_EQ(Both(services, looped, b.der, SIGNED_DATA_OP_VERIFY_TRUSTED).status, EFI_SUCCESS);

  // 255 self-issued CAs with one name and one key, each of which signs
  // the signer and each other: every path verifies link by link and none
  // reaches the anchor.
  KeyPtr shared = MakeRsaKey(2048);
  // Issues the signer, and since all the certificates below share its name and key, each of them
  // fits equally well as the signer's issuer.
  Cert first = MakeCert({"One Name", nullptr, "", nullptr, shared, kCaExtensions, EVP_sha256(), 100});
  Cert many = MakeCert({"Many Signer", &first, "", nullptr, nullptr, kLeafExtensions, EVP_sha256(), 99});
  Recipe crowd;
  crowd.signer = &many;
  crowd.certificates = {many.der};
  // The trailing number, 100 to 354, is what makes these separate certificates. With the signer's
  // own the signature carries 256.
  for (long i = 0; i < 255; ++i) {
    crowd.certificates.push_back(
        MakeCert({"One Name", nullptr, "", nullptr, shared, kCaExtensions, EVP_sha256(), 100 + i}).der);
  }
  Bytes crowded = BuildSignedData(crowd);
  EXPECT_EQ(Both(services, crowded, F().root.der, SIGNED_DATA_OP_VERIFY_TRUSTED).status, EFI_SECURITY_VIOLATION);
  // A search for a forbidden certificate has to try the alternatives instead of stopping at the
  // first path, so it must come to an end here as well.
  EXPECT_EQ(Both(services, crowded, F().root.der, SIGNED_DATA_OP_CHECK_FORBIDDEN).status, EFI_NOT_FOUND);
}

TEST(Rules, RevokedIntermediateCannotBeRoutedAround) {
  // Two intermediates with one name and one key: the signer chains through
  // either, so revoking one of them must be found whichever comes first.
  const Fixture &f = F();
  // The two differ in their trailing number alone, which gives them different encodings and
  // different hashes while either one completes the chain.
  Cert first =
      MakeCert({"Regression Intermediate", &f.root, "", nullptr, f.intermediate.key, kCaExtensions, EVP_sha256(), 20});
  Cert second =
      MakeCert({"Regression Intermediate", &f.root, "", nullptr, f.intermediate.key, kCaExtensions, EVP_sha256(), 21});
  DualService services;
  for (bool swapped : {false, true}) {
    Recipe r = f.Good();
    // Both orders are tried, because a verifier that stops at the first issuer that fits would
    // find only the one listed earlier.
    r.certificates = {f.signer.der, swapped ? first.der : second.der, swapped ? second.der : first.der};
    Bytes signedData = BuildSignedData(r);
    EXPECT_EQ(Both(services, signedData, f.root.der, SIGNED_DATA_OP_VERIFY_TRUSTED).status, EFI_SUCCESS);
    for (const Cert *revoked : {&first, &second}) {
      EXPECT_EQ(Both(services, signedData, revoked->der, SIGNED_DATA_OP_CHECK_FORBIDDEN).status, EFI_SUCCESS);
      // The same revocation given as a hash of the certificate's to-be-signed part must be found
      // just like the full certificate.
      EXPECT_EQ(Both(services, signedData, TbsEntry(revoked->der), SIGNED_DATA_OP_CHECK_FORBIDDEN).status, EFI_SUCCESS);
    }
    // The control: a certificate with no part in the chain is not reported, so the matches above
    // are not an answer given to everything.
    EXPECT_EQ(Both(services, signedData, f.unrelated.der, SIGNED_DATA_OP_CHECK_FORBIDDEN).status, EFI_NOT_FOUND);
  }
}

TEST(Rules, TimestampOfAnotherSignatureOrAnotherTsaIsRefused) {
  if (!authtest::ToolAvailable("osslsigncode")) GTEST_SKIP() << "osslsigncode not installed";
  authtest::ScratchDir dir;
  const std::string d = dir.Path().string();
  Cert tsaRoot = MakeCert({"Regression TSA Root", nullptr, "", nullptr, nullptr, kCaExtensions});
  // The TSA and its root are separate from the code-signing chain, so a timestamp verdict cannot
  // lean on the fixture's root.
  Cert tsa = MakeCert({"Regression TSA",
                       &tsaRoot,
                       "",
                       nullptr,
                       nullptr,
                       {{"basicConstraints", "CA:FALSE"}, {"extendedKeyUsage", "critical,timeStamping"}}});
  PemFiles signer = WritePem(d, "signer", F().signer), tsaPem = WritePem(d, "tsa", tsa),
           tsaRootPem = WritePem(d, "tsaroot", tsaRoot);
  std::string chain = d + "/tsa-chain.pem";
  authtest::WriteFile(chain, Cat({authtest::ReadFile(tsaPem.cert), authtest::ReadFile(tsaRootPem.cert)}));
  authtest::WriteFile(d + "/in.efi", sim::PeBuilder().AddSection(".text", Bytes(0x200, 9)).Build());
  // The signing time is fixed on the command line so that the value of operation 16 can be checked
  // exactly below.
  ASSERT_EQ(authtest::RunCommand("osslsigncode sign -h sha256 -key '" + signer.key + "' -certs '" + signer.cert +
                                 "' -TSA-certs '" + chain + "' -TSA-key '" + tsaPem.key +
                                 "' -TSA-time 1700000000 -in '" + d + "/in.efi' -out '" + d + "/out.efi'")
                .status,
            0);
  Bytes stamped = authtest::SignaturesOf(authtest::ReadFile(d + "/out.efi")).at(0);
  DualService services;
  // Both() passes kDigest, which is not this image's digest; success is expected all the same, as
  // the timestamp covers the signature and not the image.
  EXPECT_EQ(Both(services, stamped, tsaRoot.der, SIGNED_DATA_OP_VERIFY_TIMESTAMP),
            (Outcome{EFI_SUCCESS, "1700000000"}));
  EXPECT_EQ(Both(services, stamped, F().unrelated.der, SIGNED_DATA_OP_VERIFY_TIMESTAMP).status, EFI_SECURITY_VIOLATION);
  // The same token moved onto another signature: its imprint is of the first.
  Recipe moved = F().Good();
  // The token stays intact and its TSA is trusted, so its tie to the signature it was made for is
  // what has to fail.
  moved.unauthenticatedAttributes = UnauthenticatedAttributesOf(stamped);
  EXPECT_EQ(Both(services, BuildSignedData(moved), tsaRoot.der, SIGNED_DATA_OP_VERIFY_TIMESTAMP).status,
            EFI_SECURITY_VIOLATION);
}

}  // namespace
}  // namespace differential

namespace differential {
namespace {

// Every allocation the freestanding service makes, refused in turn: the
// operation answers EFI_OUT_OF_RESOURCES (never success, never another
// verdict) and gives back whatever it took.
TEST(OutOfMemory, EveryAllocationRefusedInTurn) {
  const Fixture &f = F();
  Bytes signedData = BuildSignedData(f.Good());
  struct Op {
    UINT8 operation;
    Bytes trusted;
  };
  // Each operation is paired with an entry that makes it succeed when memory suffices: the root
  // verifies, and the intermediate is found on the chain. The two list operations need none.
  const Op ops[] = {{SIGNED_DATA_OP_VERIFY_TRUSTED, f.root.der},
                    {SIGNED_DATA_OP_CHECK_FORBIDDEN, f.intermediate.der},
                    {SIGNED_DATA_OP_SIGNER_CHAIN, {}},
                    {SIGNED_DATA_OP_OTHER_CERTIFICATES, {}}};
  DualService services;
  for (const Op &op : ops) {
    SCOPED_TRACE("operation " + std::to_string(op.operation));
    services.Pool().Reset();
    // A run with nothing refused, to count the allocations. It has to succeed, since an operation
    // that gave up early would count too few and leave later ones untested.
    Outcome whole = services.Run(services.Firmware(), signedData, op.trusted, op.operation, kDigest);
    ASSERT_EQ(whole.status, EFI_SUCCESS);
    size_t needed = services.Pool().Allocations();
    services.Pool().Reset();
    // Without this, a count of zero would skip the loop below and pass having tested nothing.
    ASSERT_GT(needed, 0u);
    for (size_t refused = 0; refused < needed; ++refused) {
      // Counting starts at 0, so with three allocations the loop refuses numbers 0, 1 and 2, one
      // per run.
      services.Pool().FailAllocation(refused);
      Outcome out = services.Run(services.Firmware(), signedData, op.trusted, op.operation, kDigest);
      EXPECT_EQ(out.status, EFI_OUT_OF_RESOURCES) << "allocation " << refused;
      EXPECT_EQ(services.LiveBlocks(), 0u) << "allocation " << refused;
      // Clears the refusal and the count, so that the next run starts from the same state as the
      // first.
      services.Pool().Reset();
    }
  }
}

}  // namespace
}  // namespace differential
