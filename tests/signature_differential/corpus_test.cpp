// Both signature services over images the signing tools sign (osslsigncode
// and sbsign; SHA-1 to SHA-512; RSA 2048, 3072 and 4096; chains of one to
// three certificates; RFC 3161 timestamps) and over the distribution's
// signed shim and GRUB: every operation, against every certificate of the
// chain and some that are not, gives the same answer or a tolerated
// difference.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "corpus.h"
#include "imageauth_core/test_support.h"
#include "tools/imageauth_harness/image_digest.h"
#include "sim/image/pe_builder.h"

namespace differential {
namespace {

namespace fs = std::filesystem;

// Fixed, so that the time operation 16 answers can be compared exactly with the text "1700000000".
constexpr uint64_t kStampTime = 1700000000;

// One signed image to make. The name becomes part of the test's name, so it must be unique and
// made of letters and digits. A chain of 1 is a self-signed signer, 2 is signer and root, 3 puts
// an intermediate between them.
struct Case {
  const char *name;
  const char *tool;  // "osslsigncode" or "sbsign"
  const char *digest;
  int bits;
  int chain;  // certificates from signer to root
  bool stamped;
};

// An sbsign row has to say sha256 and false: SignCase hands neither field to that tool, yet the
// test checks the result against both.
constexpr Case kCases[] = {
    {"Sha1", "osslsigncode", "sha1", 2048, 2, false},
    {"Sha256", "osslsigncode", "sha256", 2048, 2, false},
    {"Sha384", "osslsigncode", "sha384", 2048, 2, false},
    {"Sha512", "osslsigncode", "sha512", 2048, 2, false},
    {"Rsa3072", "osslsigncode", "sha256", 3072, 2, false},
    {"Rsa4096ThreeDeep", "osslsigncode", "sha256", 4096, 3, false},
    {"SelfSignedSigner", "osslsigncode", "sha256", 2048, 1, false},
    {"Sha384ThreeDeep", "osslsigncode", "sha384", 3072, 3, false},
    {"Timestamped", "osslsigncode", "sha256", 2048, 2, true},
    {"TimestampedSha512Rsa4096", "osslsigncode", "sha512", 4096, 3, true},
    {"Sbsign", "sbsign", "sha256", 2048, 2, false},
    {"SbsignThreeDeep", "sbsign", "sha256", 4096, 3, false},
};

// The number serves twice: as the algorithm argument of ComputeImageDigest and as the value
// expected from operation 6. For sha384 both are 2. A name outside the map throws from at().
int DigestIndex(const std::string &digest) {
  static const std::map<std::string, int> kIndex = {{"sha1", 0}, {"sha256", 1}, {"sha384", 2}, {"sha512", 3}};
  return kIndex.at(digest);
}

struct Signed {
  Bytes image;
  std::vector<Bytes> chain;   // signer first, root last
  std::vector<Bytes> others;  // certificates that must not verify or match
  Bytes tsaRoot;
};

// Keys are made once per size and role and reused by every case: large
// keys take seconds to make.
KeyPtr KeyFor(int bits, int role) {
  // Roles are 0 for the root, 1 for the signer and 2 for the intermediate. operator[] inserts an
  // empty KeyPtr on first use, which the next line fills in through the reference.
  static std::map<std::pair<int, int>, KeyPtr> keys;
  KeyPtr &key = keys[{bits, role}];
  if (!key) key = MakeRsaKey(bits);
  return key;
}

// Cases of one key size share one root. The reference stays valid while other sizes are added
// because std::map never moves its nodes; SignCase keeps pointers to it while it builds a chain.
const Cert &Root(int bits) {
  static std::map<int, Cert> roots;
  auto it = roots.find(bits);
  if (it == roots.end()) {
    it = roots
             .emplace(bits, MakeCert({"Corpus Root " + std::to_string(bits), nullptr, "", nullptr, KeyFor(bits, 0),
                                      kCaExtensions}))
             .first;
  }
  return it->second;
}

const Cert &TsaRoot() {
  static const Cert root = MakeCert({"Corpus TSA Root", nullptr, "", nullptr, nullptr, kCaExtensions});
  return root;
}

// RFC 3161 wants the time-stamping purpose as a critical extended key usage, which is why it is
// marked so here.
const Cert &Tsa() {
  static const Cert tsa = MakeCert({"Corpus TSA",
                                    &TsaRoot(),
                                    "",
                                    nullptr,
                                    nullptr,
                                    {{"basicConstraints", "CA:FALSE"},
                                     {"keyUsage", "critical,digitalSignature"},
                                     {"extendedKeyUsage", "critical,timeStamping"}}});
  return tsa;
}

// Builds the chain, writes it as PEM, makes a small PE image, has the tool sign it and reads the
// result back. File names inside dir are fixed, so two cases must not share a directory. The tool
// has to be installed; SetUp of the fixture sees to that.
Signed SignCase(const Case &c, const authtest::ScratchDir &dir) {
  Signed out;
  const std::string d = dir.Path().string();
  const Cert &root = Root(c.bits);
  std::vector<Cert> chain;  // signer first
  if (c.chain == 1) {
    chain.push_back(MakeCert({"Corpus Lone Signer", nullptr, "", nullptr, KeyFor(c.bits, 1), kLeafExtensions}));
  } else {
    // Declared outside the inner if so that issuer still points at a live object when the signer
    // is made below.
    Cert intermediate;
    const Cert *issuer = &root;
    if (c.chain == 3) {
      intermediate =
          MakeCert({"Corpus Intermediate", &root, "", nullptr, KeyFor(c.bits, 2), kCaExtensions, EVP_sha256(), 2});
      issuer = &intermediate;
    }
    chain.push_back(
        MakeCert({"Corpus Signer", issuer, "", nullptr, KeyFor(c.bits, 1), kLeafExtensions, EVP_sha256(), 3}));
    if (c.chain == 3) chain.push_back(intermediate);
    chain.push_back(root);
  }
  // The order is relied on later: chain[0] signs, chain[1] is the intermediate when there are
  // three, and a certificate's position here becomes its entry number in the comparison labels.
  for (const Cert &cert : chain) out.chain.push_back(cert.der);
  // A root of another size can never be the root of this chain: 2048 takes the 3072 one, 3072 and
  // 4096 take the 2048 one. The TSA root must stay last, because the test finds it by position.
  out.others = {Root(c.bits == 2048 ? 3072 : 2048).der, TsaRoot().der};
  out.tsaRoot = TsaRoot().der;

  PemFiles signer = WritePem(d, "signer", chain[0]);
  // With two or three certificates the root is not handed to the tool; the services get it only as
  // the trusted entry.
  std::string extra;  // the carried intermediates
  if (c.chain == 3) extra = WritePem(d, "intermediate", chain[1]).cert;
  std::string in = d + "/in.efi", outFile = d + "/out.efi";
  authtest::WriteFile(
      in, sim::PeBuilder().AddSection(".text", Bytes(0x600, 0x3C)).AddSection(".data", Bytes(0x200, 7)).Build());
  std::string command;
  if (std::string(c.tool) == "osslsigncode") {
    std::string certs = d + "/certs.pem";
    {
      // The stream closes at the end of this block, which flushes the file before osslsigncode
      // opens it. The signer's certificate goes first.
      std::ofstream file(certs);
      file << std::ifstream(signer.cert).rdbuf();
      if (!extra.empty()) file << std::ifstream(extra).rdbuf();
    }
    command = "osslsigncode sign -h " + std::string(c.digest) + " -key '" + signer.key + "' -certs '" + certs + "'";
    if (c.stamped) {
      PemFiles tsa = WritePem(d, "tsa", Tsa());
      PemFiles tsaRoot = WritePem(d, "tsaroot", TsaRoot());
      std::string tsaChain = d + "/tsa-chain.pem";
      // The temporary stream is destroyed at the end of the statement, so this file too is
      // complete before the command runs.
      std::ofstream(tsaChain) << std::ifstream(tsa.cert).rdbuf() << std::ifstream(tsaRoot.cert).rdbuf();
      command += " -TSA-certs '" + tsaChain + "' -TSA-key '" + tsa.key + "' -TSA-time " + std::to_string(kStampTime);
    }
    command += " -in '" + in + "' -out '" + outFile + "'";
  } else {
    // sbsign takes the intermediate through an option of its own, so no bundle is written for it.
    command = "sbsign --key '" + signer.key + "' --cert '" + signer.cert + "'" +
              (extra.empty() ? "" : " --addcert '" + extra + "'") + " --output '" + outFile + "' '" + in + "'";
  }
  authtest::CommandResult r = authtest::RunCommand(command);
  // A tool that fails ends the test with its command line and error text, before a missing output
  // file could confuse matters.
  if (r.status != 0) throw std::runtime_error(command + ": " + r.err);
  out.image = authtest::ReadFile(outFile);
  return out;
}

// The operation number is cut out of the label. "op 12 TBS ..." has its next space at 5, so two
// characters, "12", are read. "op 0x12" has none; substr then runs to the end, and base 0 reads
// the prefix as hexadecimal, giving 18. A new label must keep the form "op", space, number.
void ExpectAgreement(const std::vector<Comparison> &comparisons) {
  for (const Comparison &c : comparisons) {
    UINT8 op = static_cast<UINT8>(std::stoul(c.what.substr(3, c.what.find(' ', 3) - 3), nullptr, 0));
    EXPECT_TRUE(Agrees(op, c.host, c.firmware))
        << c.what << ": host " << Describe(c.host) << ", firmware " << Describe(c.firmware);
  }
}

// Matches the whole label. A missing one throws, so a renamed label breaks the test instead of
// dropping a check. The result refers into the vector, which must outlive it.
const Comparison &Find(const std::vector<Comparison> &comparisons, const std::string &what) {
  for (const Comparison &c : comparisons) {
    if (c.what == what) return c;
  }
  throw std::runtime_error("no comparison " + what);
}

class SignedCorpus : public ::testing::TestWithParam<Case> {
 protected:
  // A skip in SetUp keeps the test body from running, so a machine without the tool reports a skip
  // and not a failure.
  void SetUp() override {
    std::string tool = GetParam().tool;
    if (!authtest::ToolAvailable(tool)) GTEST_SKIP() << tool << " not installed";
  }
};

TEST_P(SignedCorpus, BothServicesAnswerAlike) {
  const Case &c = GetParam();
  authtest::ScratchDir dir;
  Signed s = SignCase(c, dir);
  std::vector<Bytes> signatures = authtest::SignaturesOf(s.image);
  ASSERT_EQ(signatures.size(), 1u);
  // The digest has to be made with the signature's own algorithm, or even the right anchor would
  // be refused.
  Bytes digest = imageauth_harness::ComputeImageDigest(s.image, static_cast<UINT8>(DigestIndex(c.digest))).digest;
  std::vector<Bytes> trusted = s.chain;
  // Entries are the chain from 0, then the other root, then the TSA root. With a chain of three
  // these are 0 to 2, 3 and 4.
  trusted.insert(trusted.end(), s.others.begin(), s.others.end());
  DualService services;
  std::vector<Comparison> comparisons = CompareAll(services, signatures[0], trusted, digest);
  ExpectAgreement(comparisons);

  // The services agree because both verify, not because both refuse: every
  // certificate of the chain is an anchor, none of the others is.
  for (size_t i = 0; i < trusted.size(); ++i) {
    const Comparison &verify = Find(comparisons, "op 1 with entry " + std::to_string(i));
    EXPECT_EQ(verify.firmware.status, i < s.chain.size() ? EFI_SUCCESS : EFI_SECURITY_VIOLATION) << "entry " << i;
    // Even a proper anchor must not carry a signature over to another image.
    EXPECT_EQ(Find(comparisons, "op 1 (other digest) with entry " + std::to_string(i)).firmware.status,
              EFI_SECURITY_VIOLATION);
    // Success of operation 12 means the entry was found. That is expected of the root as well,
    // although the tool is not given it in the longer chains.
    const Comparison &forbidden = Find(comparisons, "op 12 with entry " + std::to_string(i));
    EXPECT_EQ(forbidden.firmware.status, i < s.chain.size() ? EFI_SUCCESS : EFI_NOT_FOUND) << "entry " << i;
  }
  EXPECT_EQ(Find(comparisons, "op 6").firmware.value, std::to_string(DigestIndex(c.digest)));
  // The TSA root sits one past the other root, hence size + 1: entry 3 for a chain of two.
  const Comparison &stamp = Find(comparisons, "op 16 with entry " + std::to_string(s.chain.size() + 1));
  if (c.stamped) {
    EXPECT_EQ(stamp.firmware, (Outcome{EFI_SUCCESS, std::to_string(kStampTime)}));
  } else {
    EXPECT_EQ(stamp.firmware.status, EFI_SECURITY_VIOLATION);
  }
  // Both services allocate from the one pool, so this covers what either of them failed to give
  // back over the whole comparison.
  EXPECT_EQ(services.LiveBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tools, SignedCorpus, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the distribution's binaries

class DistributionBinary : public ::testing::TestWithParam<const char *> {};

TEST_P(DistributionBinary, BothServicesAnswerAlike) {
  fs::path path = authtest::SignedBinary(GetParam());
  if (!fs::exists(path)) GTEST_SKIP() << path << " is absent; run tests/imageauth_core/fetch-signed-binaries";
  Bytes image = authtest::ReadFile(path);
  // 1 selects SHA-256, as in DigestIndex; these binaries are taken to be signed with it.
  Bytes digest = imageauth_harness::ComputeImageDigest(image, 1).digest;
  std::vector<Bytes> signatures = authtest::SignaturesOf(image);
  ASSERT_FALSE(signatures.empty());
  DualService services;
  for (const Bytes &signature : signatures) {
    // The certificates of the timestamp tokens are included, so operation 16 is also tried with
    // entries that belong to a timestamp.
    std::vector<Bytes> trusted = CarriedCertificates(signature, true);
    std::vector<Comparison> comparisons = CompareAll(services, signature, trusted, digest);
    ExpectAgreement(comparisons);
    // Which carried certificate can act as anchor is not known beforehand, so one success per
    // signature is enough. Without this check, two services that refuse everything would pass.
    bool anchored = false;
    for (size_t i = 0; i < trusted.size(); ++i) {
      anchored = anchored || Find(comparisons, "op 1 with entry " + std::to_string(i)).firmware.status == EFI_SUCCESS;
    }
    EXPECT_TRUE(anchored) << "no carried certificate verifies the signature in firmware";
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, DistributionBinary, ::testing::Values("shimx64.efi.signed", "grubx64.efi.signed"),
                         [](const auto &info) {
                           // Test names may not contain dots: "shimx64.efi.signed" becomes
                           // "shimx64".
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

// The shim's entries end in zero bytes up to the certificate table's 8-byte
// alignment; those are accepted, any other byte there is not a signature.
TEST(Padding, ShimZeroPaddingAcceptedNonzeroRefused) {
  fs::path path = authtest::SignedBinary("shimx64.efi.signed");
  if (!fs::exists(path)) GTEST_SKIP() << path << " is absent";
  DualService services;
  // Taken by value because the body edits the bytes. The assertion below makes sure the last byte
  // is padding; otherwise changing it would damage the DER and prove nothing about padding.
  for (Bytes signature : authtest::SignaturesOf(authtest::ReadFile(path))) {
    ASSERT_EQ(signature.back(), 0);
    for (SignatureServiceProtocol *p : {services.Host(), services.Firmware()}) {
      EXPECT_EQ(services.Run(p, signature, {}, SIGNED_DATA_OP_DIGEST_ALGORITHM).status, EFI_SUCCESS);
    }
    signature.back() = 0x01;
    for (SignatureServiceProtocol *p : {services.Host(), services.Firmware()}) {
      EXPECT_EQ(services.Run(p, signature, {}, SIGNED_DATA_OP_DIGEST_ALGORITHM).status, EFI_UNSUPPORTED);
    }
    // Undone first, so that the extra length is the only thing wrong. Padding to an 8-byte
    // boundary is at most seven bytes, so eight more are too many for whatever length the
    // signature has.
    signature.back() = 0;
    signature.insert(signature.end(), 8, 0);  // past the alignment
    for (SignatureServiceProtocol *p : {services.Host(), services.Firmware()}) {
      EXPECT_EQ(services.Run(p, signature, {}, SIGNED_DATA_OP_DIGEST_ALGORITHM).status, EFI_UNSUPPORTED);
    }
  }
}

}  // namespace
}  // namespace differential
