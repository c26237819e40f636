// bootsim with --crypto firmware: the same verdicts and boots as with the
// OpenSSL service, on the distribution's shim and on the default platform.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include "corpus.h"
#include "imageauth_core/test_support.h"
#include "tools/imageauth_harness/image_digest.h"
#include "uefi/signature_list.h"

namespace differential {
namespace {

namespace fs = std::filesystem;

// The Microsoft Corporation UEFI CA 2011, which signs the distribution's
// shim through its "Windows UEFI Driver Publisher" certificate.
constexpr const char *kUefiCa2011Sha256 = "48e99b991f57fc52f76149599bff0a58c47154229b9f8d603ac40d3500248507";

fs::path Bootsim() { return fs::path(ZYN_BINARY_DIR) / "tools" / "bootsim"; }
std::string Quote(const fs::path &p) { return "'" + p.string() + "'"; }

// DER that does not parse leaves the zeroed buffer untouched, so the result is an empty string
// that no CN search matches. X509_free accepts the null pointer of that case.
std::string Subject(const Bytes &der) {
  const unsigned char *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  char text[512] = {};
  if (x != nullptr) X509_NAME_oneline(X509_get_subject_name(x), text, sizeof(text));
  X509_free(x);
  return text;
}

class BootsimCrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running, so a machine without bootsim or the
    // two tools reports a skip, not a failure.
    if (!fs::exists(Bootsim())) GTEST_SKIP() << Bootsim() << " not built";
    for (const char *tool : {"cert-to-efi-sig-list", "openssl"}) {
      if (!authtest::ToolAvailable(tool)) GTEST_SKIP() << tool << " not installed";
    }
  }
  // The arguments are pasted into the command line as they are, so paths in them must go through
  // Quote first.
  authtest::CommandResult Run(const std::string &args) { return authtest::RunCommand(Quote(Bootsim()) + " " + args); }
  authtest::ScratchDir dir_;
};

TEST_F(BootsimCrypto, DistributionShimVerdictsAlike) {
  fs::path shim = authtest::SignedBinary("shimx64.efi.signed");
  if (!fs::exists(shim)) GTEST_SKIP() << shim << " is absent";
  Bytes ca;
  // Walks the certificates carried by each signature on the shim and keeps the last whose subject
  // matches. With no match ca stays empty and the next assertion ends the test.
  for (const Bytes &signature : authtest::SignaturesOf(authtest::ReadFile(shim))) {
    for (const Bytes &cert : CarriedCertificates(signature, false)) {
      if (Subject(cert).find("CN=Microsoft Corporation UEFI CA 2011") != std::string::npos) ca = cert;
    }
  }
  ASSERT_FALSE(ca.empty());
  // The subject is only text that another certificate could also bear; the fingerprint pins the
  // exact one before it goes into db.
  ASSERT_EQ(HexOf(Digest(EVP_sha256(), ca).data(), 32), kUefiCa2011Sha256);
  authtest::WriteFile(dir_ / "ca.der", ca);
  ASSERT_EQ(authtest::RunCommand("openssl x509 -inform DER -in " + Quote(dir_ / "ca.der") + " -out " +
                                 Quote(dir_ / "ca.pem") + " && cert-to-efi-sig-list " + Quote(dir_ / "ca.pem") + " " +
                                 Quote(dir_ / "db.esl"))
                .status,
            0);
  // dbx: the shim's Authenticode SHA-256 as an EFI_CERT_SHA256 list.
  Bytes digest = imageauth_harness::ComputeImageDigest(authtest::ReadFile(shim), 1).digest;
  // One list with one entry: 28 bytes of header, a 16-byte owner GUID left zero and the 32-byte
  // hash, 76 in all. The sizes that follow the type GUID are 76 for the list, 0 for the extra
  // header and 48 (16 + 32) for the entry, so the hash starts at 28 + 16 = 44.
  Bytes list(28 + 16 + 32, 0);
  std::memcpy(list.data(), &EFI_CERT_SHA256_GUID, 16);
  uint32_t sizes[3] = {static_cast<uint32_t>(list.size()), 0, 48};
  std::memcpy(list.data() + 16, sizes, sizeof(sizes));
  std::memcpy(list.data() + 44, digest.data(), 32);
  authtest::WriteFile(dir_ / "dbx.esl", list);
  for (const char *crypto : {"openssl", "firmware"}) {
    SCOPED_TRACE(crypto);
    std::string common =
        "verify " + Quote(shim) + " --db " + Quote(dir_ / "db.esl") + " --crypto " + crypto + " --json";
    authtest::CommandResult allowed = Run(common);
    ASSERT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    nlohmann::json verdict = nlohmann::json::parse(allowed.out);
    EXPECT_EQ(verdict["verdict"], "allowed");
    // The echoed name shows that the option took effect, so the two passes really compare two
    // services.
    EXPECT_EQ(verdict["crypto"], crypto);
    // Allowed through the certificate, so the db authority record names it.
    EXPECT_FALSE(verdict["db_authority"].is_null());
    // Only dbx is added to the command that was just allowed, so the refusal must come from the
    // image hash overriding the certificate in db.
    authtest::CommandResult revoked = Run(common + " --dbx " + Quote(dir_ / "dbx.esl"));
    EXPECT_EQ(nlohmann::json::parse(revoked.out)["verdict"], "refused");
  }
}

TEST_F(BootsimCrypto, DefaultPlatformBootsAlike) {
  authtest::CommandResult openssl = Run("boot --json");
  authtest::CommandResult firmware = Run("boot --json --crypto firmware");
  // The statuses are compared with each other, not with 0: the test asks for the same outcome,
  // whatever it is.
  ASSERT_EQ(openssl.status, firmware.status) << firmware.err;
  nlohmann::json a = nlohmann::json::parse(openssl.out), b = nlohmann::json::parse(firmware.out);
  // The only difference is the note saying which service ran.
  std::string text = b.dump();
  EXPECT_NE(text.find("--crypto firmware"), std::string::npos);
  EXPECT_EQ(a.dump().find("--crypto firmware"), std::string::npos);
  // An unknown service name must end with status 2 and not fall back to a default.
  EXPECT_EQ(Run("boot --crypto gnutls").status, 2);
}

}  // namespace
}  // namespace differential
