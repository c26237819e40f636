/*
 * Creates keys, certificates and signed sample images by running external tools, and builds the
 * byte layouts that signature tests need from them. Keys does the expensive work on its first call
 * and afterwards returns the same result or the same failure text. The signing step throws when
 * its tool fails, and Keys turns that exception into the reason it reports. Input and output files
 * of each signing go to the scratch directory inside SigningKeys, next to the key files the
 * commands refer to.
 */
#include "signing_keys.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "tools/imageauth_harness/image_digest.h"
#include "uefi/pe_image.h"

namespace decisions_test {

namespace {

// Hashes the re-encoded to-be-signed part, not the whole certificate. Parsing advances p, so der
// itself is untouched; the encoder allocates tbs because it starts out null, hence the
// OPENSSL_free.
Bytes TbsSha256(const Bytes &der) {
  const unsigned char *p = der.data();
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) throw std::runtime_error("bad certificate");
  unsigned char *tbs = nullptr;
  int size = i2d_re_X509_tbs(cert, &tbs);
  Bytes hash(32);
  unsigned int len = 0;
  EVP_Digest(tbs, static_cast<size_t>(size), hash.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_free(tbs);
  X509_free(cert);
  return hash;
}

std::unique_ptr<SigningKeys> MakeKeys() {
  using namespace authtest;
  auto keys = std::make_unique<SigningKeys>();
  ScratchDir &dir = keys->dir;
  keys->root = MakeKey(dir, "Decisions Root", "-addext basicConstraints=critical,CA:TRUE");
  keys->signer = MakeIssuedKey(dir, "Decisions Signer", keys->root, CodeSigningLeaf);
  keys->unrelated = MakeKey(dir, "Unrelated Root", "-addext basicConstraints=critical,CA:TRUE");
  keys->tsaRoot = MakeKey(dir, "Decisions TSA Root", "-addext basicConstraints=critical,CA:TRUE");
  keys->tsa = MakeIssuedKey(dir, "Decisions TSA", keys->tsaRoot, TimeStampingLeaf);
  // Leaf first, then its root. The stream is closed before any signing so that the whole file is
  // on disk when osslsigncode opens it.
  std::ofstream chain(dir / "tsa-chain.pem");
  chain << std::ifstream(keys->tsa.cert).rdbuf() << std::ifstream(keys->tsaRoot.cert).rdbuf();
  chain.close();
  keys->rootDer = ReadFile(keys->root.der);
  keys->signerDer = ReadFile(keys->signer.der);
  keys->unrelatedDer = ReadFile(keys->unrelated.der);
  keys->tsaRootDer = ReadFile(keys->tsaRoot.der);
  keys->unsignedImage = SampleImage(7);
  keys->signedImage = SignImage(*keys, keys->unsignedImage, "sha256", 0);
  // The three stamps are 1699996400, 1700000000 and 1700003600, all on the same unsigned image, so
  // these variants differ in time and not in content.
  keys->stampedBefore = SignImage(*keys, keys->unsignedImage, "sha256", RevocationTime - 3600);
  keys->stampedAt = SignImage(*keys, keys->unsignedImage, "sha256", RevocationTime);
  keys->stampedAfter = SignImage(*keys, keys->unsignedImage, "sha256", RevocationTime + 3600);
  keys->signerTbsSha256 = TbsSha256(keys->signerDer);
  for (unsigned i = 0; i < 4; ++i)
    keys->digest[i] = imageauth_harness::ComputeImageDigest(keys->unsignedImage, i).digest;
  return keys;
}

}  // namespace

const SigningKeys *Keys(std::string *whyNot) {
  static std::unique_ptr<SigningKeys> keys;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    // Set before the attempt, so a failure is remembered as well and the tools are not run again
    // by every test.
    tried = true;
    if (!authtest::ToolAvailable("osslsigncode") || !authtest::ToolAvailable("openssl")) {
      failure = "osslsigncode or openssl not installed";
    } else {
      try {
        keys = MakeKeys();
      } catch (const std::exception &e) {
        failure = e.what();
      }
    }
  }
  // The text is empty on success. The returned pointer belongs to the static and must not be
  // freed.
  if (whyNot != nullptr) *whyNot = failure;
  return keys.get();
}

Bytes SignImage(const SigningKeys &keys, const Bytes &image, const char *digest, uint64_t stampTime) {
  using namespace authtest;
  // Gives each call its own file pair, in0.efi and out0.efi, then in1.efi and out1.efi, so no
  // signing overwrites an earlier one.
  static int serial = 0;
  std::string in = (keys.dir / ("in" + std::to_string(serial) + ".efi")).string();
  std::string out = (keys.dir / ("out" + std::to_string(serial) + ".efi")).string();
  ++serial;
  WriteFile(in, image);
  std::string command = "osslsigncode sign -h " + std::string(digest) + " -key '" + keys.signer.key.string() +
                        "' -certs '" + keys.signer.cert.string() + "'";
  if (stampTime != 0) {
    command += " -TSA-certs '" + (keys.dir / "tsa-chain.pem").string() + "' -TSA-key '" + keys.tsa.key.string() +
               "' -TSA-time " + std::to_string(stampTime);
  }
  command += " -in '" + in + "' -out '" + out + "'";
  CommandResult r = RunCommand(command);
  if (r.status != 0) throw std::runtime_error("osslsigncode failed: " + r.err);
  return ReadFile(out);
}

Bytes AttachCertificateTable(const Bytes &unsignedImage, const Bytes &table) {
  Bytes image = unsignedImage;
  uint32_t pe = 0;
  std::memcpy(&pe, image.data() + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), 4);
  uint16_t magic = 0;
  std::memcpy(&magic, image.data() + pe + 24, 2);
  // 24 is the 4-byte PE signature plus the 20-byte file header, and each directory takes 8 bytes.
  // In a PE32+ image the security entry, index 4, is at pe + 24 + 112 + 32 = pe + 168. Nothing is
  // bounds-checked, so the input must be a complete PE image.
  size_t dir = pe + 24 +
               (magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC ? offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory)
                                                           : offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory)) +
               8 * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
  // The security directory holds a file offset, not an RVA. It is the image size before the table
  // is appended, so this has to come before the insert.
  EFI_IMAGE_DATA_DIRECTORY security{static_cast<UINT32>(image.size()), static_cast<UINT32>(table.size())};
  std::memcpy(image.data() + dir, &security, sizeof(security));
  image.insert(image.end(), table.begin(), table.end());
  return image;
}

// For a SHA-256 hash the entry is 32 + 16 = 48 bytes.
Bytes CertificateHashEntry(const Bytes &tbsHash, const EFI_TIME &revoked) {
  Bytes entry = tbsHash;
  entry.resize(tbsHash.size() + sizeof(EFI_TIME));
  std::memcpy(entry.data() + tbsHash.size(), &revoked, sizeof(revoked));
  return entry;
}

EFI_TIME TimeOf(uint64_t secondsSince1970) {
  time_t t = static_cast<time_t>(secondsSince1970);
  struct tm tm {};
  gmtime_r(&t, &tm);
  EFI_TIME time{};
  // Converted in UTC. struct tm counts years from 1900 and months from 0, so 1700000000 gives
  // tm_year 123 and tm_mon 10, stored as 2023 and 11. Fields not set here stay 0.
  time.Year = static_cast<UINT16>(tm.tm_year + 1900);
  time.Month = static_cast<UINT8>(tm.tm_mon + 1);
  time.Day = static_cast<UINT8>(tm.tm_mday);
  time.Hour = static_cast<UINT8>(tm.tm_hour);
  time.Minute = static_cast<UINT8>(tm.tm_min);
  time.Second = static_cast<UINT8>(tm.tm_sec);
  return time;
}

}  // namespace decisions_test
