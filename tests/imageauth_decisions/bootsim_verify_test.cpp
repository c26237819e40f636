// bootsim verify from the command line: signature lists made by efitools,
// images signed by sbsign and osslsigncode, and the distribution's signed
// shim, with the verdict, records, JSON form and exit status.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "signing_keys.h"

namespace decisions_test {
namespace {

namespace fs = std::filesystem;
using authtest::CommandResult;
using authtest::RunCommand;

// ZYN_BINARY_DIR is fixed at compile time, so the tests run the tool from that build tree and not
// one found on the search path.
fs::path Bootsim() { return fs::path(ZYN_BINARY_DIR) / "tools" / "bootsim"; }

// Single quotes keep spaces and dollar signs in a path away from the shell. The path itself must
// hold no single quote, which would end the quoting early.
std::string Quote(const fs::path &p) { return "'" + p.string() + "'"; }

// Fixture that prepares input files in a scratch directory and runs the bootsim program on them
// through the shell. The tests then judge the exit status and the printed text, so what they check
// is the command's outward behaviour.
class BootsimVerify : public ::testing::Test {
 protected:
  // A skip here leaves SetUp and keeps the test body from running, so the bodies can use keys_
  // without a null check.
  void SetUp() override {
    if (!fs::exists(Bootsim())) GTEST_SKIP() << Bootsim() << " not built";
    for (const char *tool : {"cert-to-efi-sig-list", "hash-to-efi-sig-list", "sbsign"}) {
      if (!authtest::ToolAvailable(tool)) GTEST_SKIP() << tool << " not installed";
    }
    std::string why;
    keys_ = Keys(&why);
    if (keys_ == nullptr) GTEST_SKIP() << why;
  }
  // A signature list of one certificate (PEM), made by efitools.
  fs::path CertList(const fs::path &pem, const std::string &name) {
    // The name must be unique within a test: a second list of the same name would replace the
    // first file while both paths still point to it.
    fs::path out = dir_ / (name + ".esl");
    CommandResult r = RunCommand("cert-to-efi-sig-list " + Quote(pem) + " " + Quote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  fs::path HashList(const fs::path &image, const std::string &name) {
    fs::path out = dir_ / (name + ".esl");
    CommandResult r = RunCommand("hash-to-efi-sig-list " + Quote(image) + " " + Quote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  fs::path Write(const std::string &name, const Bytes &bytes) {
    fs::path out = dir_ / name;
    authtest::WriteFile(out, bytes);
    return out;
  }
  // A database is a run of signature lists with no outer header, so joining the files byte by
  // byte, in the order given, makes one database of several lists.
  fs::path Joined(const std::string &name, std::initializer_list<fs::path> lists) {
    Bytes all;
    for (const fs::path &p : lists) {
      Bytes b = authtest::ReadFile(p);
      all.insert(all.end(), b.begin(), b.end());
    }
    return Write(name, all);
  }
  // Writes plain.efi again with the same unsigned bytes, so a path a test took to that file
  // earlier still leads to equal content.
  fs::path SbsignedImage() {
    fs::path in = Write("plain.efi", keys_->unsignedImage), out = dir_ / "sbsigned.efi";
    CommandResult r = RunCommand("sbsign --key " + Quote(keys_->signer.key) + " --cert " + Quote(keys_->signer.cert) +
                                 " --output " + Quote(out) + " " + Quote(in));
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // The arguments reach the shell as they stand, so callers quote the paths in them.
  CommandResult Verify(const std::string &args) { return RunCommand(Quote(Bootsim()) + " verify " + args); }
  // Without a newline find gives npos and substr returns the whole text; empty output gives an
  // empty string.
  static std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

  const SigningKeys *keys_ = nullptr;
  authtest::ScratchDir dir_;
};

TEST_F(BootsimVerify, VerdictsFromEfitoolsListsAndSignedImages) {
  fs::path plain = Write("plain.efi", keys_->unsignedImage);
  fs::path sbsigned = SbsignedImage();
  fs::path ossl = Write("ossl.efi", keys_->signedImage);
  fs::path root = CertList(keys_->root.cert, "root"), signer = CertList(keys_->signer.cert, "signer");
  fs::path unrelated = CertList(keys_->unrelated.cert, "unrelated");
  fs::path plainHash = HashList(plain, "plain-hash");
  // An exit of 0 goes with the verdict "allowed" and 1 with "refused"; records is the number of
  // output lines that start with "record ".
  struct Case {
    const char *name;
    std::string args;
    int exit;
    size_t records;
  };
  // The list files are written while this array is initialised, so they exist before the first
  // command runs. Several rows differ in one input: plain-hash in db allows the plain image, and
  // adding the same list as dbx refuses it. The signer's issuer in db allows the signed image, and
  // the signer in dbx overrides that. Audit mode allows an image that db does not cover but still
  // leaves three records.
  const Case cases[] = {
      {"HashInDb", Quote(plain) + " --db " + Quote(plainHash), 0, 0},
      {"HashInDbx", Quote(plain) + " --db " + Quote(plainHash) + " --dbx " + Quote(plainHash), 1, 1},
      {"UnsignedNotInDb", Quote(plain) + " --db " + Quote(root), 1, 1},
      {"SbsignSignerIssuerInDb", Quote(sbsigned) + " --db " + Quote(root), 0, 0},
      {"OsslsigncodeSignerInDb", Quote(ossl) + " --db " + Quote(signer), 0, 0},
      {"SignerInDbx", Quote(sbsigned) + " --db " + Quote(root) + " --dbx " + Quote(signer), 1, 1},
      {"UnrelatedDb", Quote(sbsigned) + " --db " + Quote(unrelated), 1, 1},
      {"ConcatenatedLists", Quote(sbsigned) + " --db " + Quote(Joined("both.esl", {unrelated, root})), 0, 0},
      {"SecureBootOff", Quote(plain) + " --secure-boot off", 0, 0},
      {"AuditModeAllowsAndRecords", Quote(plain) + " --secure-boot off --audit-mode --db " + Quote(root), 0, 3},
      {"RemovableStick", Quote(plain) + " --origin removable --db " + Quote(root), 1, 1},
      {"AddInOptionRom", Quote(sbsigned) + " --origin option-rom --db " + Quote(root), 0, 0},
      {"TrustedFirmwareVolume", Quote(plain) + " --origin firmware", 0, 0},
      {"GarbageDbIsNotValidatedByTheCommand", Quote(plain) + " --db " + Quote(Write("junk.esl", Bytes(7, 0xFF))), 1, 1},
      // The driver, not the command, refuses a dbx it cannot walk.
      {"DbxThatCannotBeWalked",
       Quote(plain) + " --db " + Quote(plainHash) + " --dbx " + Quote(Write("bad.esl", Bytes(7, 0xFF))), 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = Verify(c.args);
    EXPECT_EQ(r.status, c.exit) << r.out << r.err;
    std::vector<std::string> lines;
    // Splits at newlines without adding an empty last line. For "refused\nrecord 1\n" the first
    // newline is at 7 and the second at 16, so at goes 0, 8, 17 and stops at the size. A last line
    // without a newline is kept, since substr cuts the overlong count.
    for (size_t at = 0; at < r.out.size();) {
      size_t end = r.out.find('\n', at);
      lines.push_back(r.out.substr(at, end - at));
      at = end == std::string::npos ? r.out.size() : end + 1;
    }
    // lines[0] needs at least one line. This assertion leaves the whole test, so the remaining
    // cases do not run after silent output.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.exit == 0 ? "allowed" : "refused");
    size_t records = 0;
    // rfind with position 0 matches at the start of the line alone; the comparison adds 1 or 0.
    for (const std::string &line : lines) records += line.rfind("record ", 0) == 0;
    EXPECT_EQ(records, c.records) << r.out;
  }
}

// A refusal by hash is recorded with the digest that matched, here SHA-256, while a record for a
// signed image carries the certificate's subject. Audit mode is what brings out the second record,
// as an allowed image otherwise prints none.
TEST_F(BootsimVerify, RecordLinesNameTheDigestOrTheSubject) {
  fs::path plain = Write("plain.efi", keys_->unsignedImage);
  fs::path plainHash = HashList(plain, "plain-hash");
  CommandResult refused = Verify(Quote(plain) + " --dbx " + Quote(plainHash));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("record 1 AUTH_SIG_FAILED"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("EFI_CERT_SHA256_GUID " + authtest::Hex(keys_->digest[1])), std::string::npos)
      << refused.out;

  fs::path root = CertList(keys_->root.cert, "root");
  CommandResult audit = Verify(Quote(SbsignedImage()) + " --audit-mode --db " + Quote(root));
  EXPECT_EQ(audit.status, 0);
  EXPECT_NE(audit.out.find("EFI_CERT_X509_GUID /CN=Decisions Signer"), std::string::npos) << audit.out;
  // The authority is the matching entry inside db. It starts right after the list header, which is
  // a 16-byte type GUID and three 4-byte sizes: 16 + 12 = 28.
  EXPECT_NE(audit.out.find("db-authority offset 28 size "), std::string::npos) << audit.out;
}

TEST_F(BootsimVerify, JsonObject) {
  fs::path root = CertList(keys_->root.cert, "root");
  CommandResult allowed = Verify(Quote(SbsignedImage()) + " --db " + Quote(root) + " --json");
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  nlohmann::json a = nlohmann::json::parse(allowed.out);
  EXPECT_EQ(a["verdict"], "allowed");
  EXPECT_TRUE(a["records"].empty());
  EXPECT_EQ(a["db_authority"]["offset"], 28);
  // The entry's size counts the 16-byte owner GUID in front of the DER certificate.
  EXPECT_EQ(a["db_authority"]["size"], 16 + keys_->rootDer.size());

  // With neither db nor dbx given, the unsigned image is refused and leaves one record, which
  // holds its SHA-512 digest, and there is no db entry to report.
  CommandResult refused = Verify(Quote(Write("plain.efi", keys_->unsignedImage)) + " --json");
  ASSERT_EQ(refused.status, 1);
  nlohmann::json r = nlohmann::json::parse(refused.out);
  EXPECT_EQ(r["verdict"], "refused");
  EXPECT_TRUE(r["db_authority"].is_null());
  ASSERT_EQ(r["records"].size(), 1u);
  EXPECT_EQ(r["records"][0]["action"], 1);
  EXPECT_EQ(r["records"][0]["signature_type"], "EFI_CERT_SHA512_GUID");
  EXPECT_EQ(r["records"][0]["data"], authtest::Hex(keys_->digest[3]));
  // The host file is called plain.efi, so the recorded name does not come from the file given on
  // the command line.
  EXPECT_NE(r["records"][0]["name"].get<std::string>().find("BOOTX64.EFI"), std::string::npos);
}

// Status 2 keeps a command that could not do its work apart from a refusal, which is 1. A db file
// that is missing gives 2, whereas one that can be read but holds junk gives 1.
TEST_F(BootsimVerify, UsageErrorsAndUnreadableFilesExitWithTwo) {
  fs::path plain = Write("plain.efi", keys_->unsignedImage);
  for (const std::string &args :
       {std::string(""), Quote(dir_ / "absent.efi"), Quote(plain) + " --origin cdrom",
        Quote(plain) + " --secure-boot maybe", Quote(plain) + " --db " + Quote(dir_ / "no.esl")}) {
    EXPECT_EQ(Verify(args).status, 2) << args;
  }
}

// ---------------------------------------------------------------- the distribution's shim
Bytes IssuerOfASigner(const Bytes &image) {
  // Returns the DER bytes of the first embedded certificate that issued a signature's first
  // signer. Signatures that do not parse or carry no such certificate are passed over, and an
  // empty result means none was found.
  for (const Bytes &signature : authtest::SignaturesOf(image)) {
    const unsigned char *p = signature.data();
    // d2i_PKCS7 moves the pointer it is given, hence the separate p.
    PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(signature.size()));
    if (p7 == nullptr) continue;
    // The stack returned is new but its certificates still belong to p7. That is why sk_X509_free
    // below releases the stack alone, and why p7 must outlive the use of signer.
    STACK_OF(X509) *signers = PKCS7_get0_signers(p7, nullptr, 0);
    X509 *signer = signers != nullptr ? sk_X509_value(signers, 0) : nullptr;
    Bytes issuer;
    STACK_OF(X509) *certs = p7->d.sign->cert;
    for (int i = 0; signer != nullptr && i < sk_X509_num(certs) && issuer.empty(); ++i) {
      X509 *c = sk_X509_value(certs, i);
      // A self-signed signer would pass as its own issuer, so it is excluded by pointer.
      if (c != signer && X509_check_issued(c, signer) == X509_V_OK) {
        unsigned char *der = nullptr;
        // Given a null pointer, i2d_X509 allocates the buffer itself; the bytes are copied to
        // issuer before it is freed.
        int size = i2d_X509(c, &der);
        issuer.assign(der, der + size);
        OPENSSL_free(der);
      }
    }
    sk_X509_free(signers);
    PKCS7_free(p7);
    if (!issuer.empty()) return issuer;
  }
  return {};
}

// Uses the shim's own issuer as db, so the test needs no stored certificate. It then shows that
// the image's hash in dbx outweighs that issuer, and that an unrelated certificate does not admit
// the image.
TEST_F(BootsimVerify, DistributionShim) {
  fs::path shim = authtest::SignedBinary("shimx64.efi.signed");
  if (!fs::exists(shim)) {
    GTEST_SKIP() << shim << " is absent; run tests/imageauth_core/fetch-signed-binaries " << shim.parent_path();
  }
  Bytes issuer = IssuerOfASigner(authtest::ReadFile(shim));
  ASSERT_FALSE(issuer.empty());
  fs::path der = Write("issuer.der", issuer), pem = dir_ / "issuer.pem";
  // CertList takes PEM, while the certificate was taken out of the signature as DER.
  ASSERT_EQ(RunCommand("openssl x509 -inform DER -in " + Quote(der) + " -out " + Quote(pem)).status, 0);
  fs::path db = CertList(pem, "issuer");
  // hash-to-efi-sig-list cannot hash this signed file; pesign's digest
  // (an outside computation of the same Authenticode hash) makes the list.
  if (!authtest::ToolAvailable("pesign")) GTEST_SKIP() << "pesign not installed";
  std::string hex = authtest::PesignHash(shim);
  ASSERT_EQ(hex.size(), 64u) << hex;
  Bytes digest;
  // Two hex digits make one byte, so 64 digits give the 32 bytes of a SHA-256 digest; "a0" becomes
  // 160. The length check above keeps the pairs complete.
  for (size_t i = 0; i < hex.size(); i += 2)
    digest.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  fs::path shimHash = Write("shim-hash.esl", SignatureList(EFI_CERT_SHA256_GUID, {digest}));
  fs::path unrelated = CertList(keys_->unrelated.cert, "unrelated");

  EXPECT_EQ(FirstLine(Verify(Quote(shim) + " --db " + Quote(db)).out), "allowed");
  CommandResult revoked = Verify(Quote(shim) + " --db " + Quote(db) + " --dbx " + Quote(shimHash));
  EXPECT_EQ(revoked.status, 1);
  EXPECT_EQ(FirstLine(revoked.out), "refused");
  CommandResult other = Verify(Quote(shim) + " --db " + Quote(unrelated));
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(FirstLine(other.out), "refused");
}

}  // namespace
}  // namespace decisions_test
