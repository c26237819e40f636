/*
 * Supplies the differential tests with material and answers: it writes keys and certificates as
 * PEM for the command-line signers, pulls the certificates out of a finished signature, and puts
 * each question about a signature to both services. What CarriedCertificates returns can serve as
 * the trusted list of CompareAll. The text labels CompareAll attaches are a contract, since the
 * tests look results up by exact label and read the operation number back out of it.
 */
#include "corpus.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>

#include "common/crypto/algorithms.h"
#include "common/crypto/signed_data.h"

namespace differential {
namespace {

// Appends copies to out, so they outlive both der and the parsed form. Input that does not parse
// adds nothing and leaves unauthenticated as it was, so a caller sees an empty result and no
// error.
void AppendCertificates(const Bytes &der, common::crypto::ContentKind kind, std::vector<Bytes> &out,
                        Bytes *unauthenticated) {
  common::crypto::SignedData parsed;
  common::crypto::Allocator heap = HeapAllocator();
  if (common::crypto::ParseSignedData(heap, {der.data(), der.size()}, kind, parsed) !=
      common::crypto::ParseResult::Ok) {
    return;
  }
  for (UINTN i = 0; i < parsed.CertificateCount; ++i) {
    const auto &c = parsed.Certificates[i].Der;
    out.emplace_back(c.Data, c.Data + c.Size);
  }
  if (unauthenticated != nullptr) {
    const auto &u = parsed.Signer.UnauthenticatedAttributes;
    unauthenticated->assign(u.Data, u.Data + u.Size);
  }
  common::crypto::ReleaseSignedData(heap, parsed);
}

}  // namespace

PemFiles WritePem(const std::string &dir, const std::string &name, const Cert &cert) {
  PemFiles files{dir + "/" + name + ".key", dir + "/" + name + ".crt"};
  FILE *key = std::fopen(files.key.c_str(), "w");
  FILE *crt = std::fopen(files.cert.c_str(), "w");
  // d2i_X509 advances the pointer it is given, hence a separate p.
  const unsigned char *p = cert.der.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert.der.size()));
  if (key == nullptr || crt == nullptr || x == nullptr ||
      PEM_write_PrivateKey(key, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_X509(crt, x) != 1) {
    throw std::runtime_error("cannot write " + name);
  }
  X509_free(x);
  std::fclose(key);
  std::fclose(crt);
  return files;
}

std::vector<Bytes> CarriedCertificates(const Bytes &signedData, bool tokens) {
  std::vector<Bytes> certs;
  Bytes unauthenticated;
  AppendCertificates(signedData, common::crypto::ContentKind::Authenticode, certs, &unauthenticated);
  if (!tokens) return certs;
  using namespace common::crypto;
  Reader attributes(common::crypto::Bytes{unauthenticated.data(), unauthenticated.size()});
  Der attribute, type, values, value;
  while (!attributes.AtEnd() && ReadTagged(attributes, kTagSequence, attribute)) {
    Reader fields(attribute.Content);
    if (!ReadTagged(fields, kTagOid, type) || !IsOid(type.Content, kOidRfc3161Token) ||
        !ReadTagged(fields, kTagSet, values)) {
      continue;
    }
    Reader inner(values.Content);
    // One value per attribute is read, the first of the SET. Whole keeps the tag and length that
    // the token needs to be parsed as an element of its own.
    if (ReadElement(inner, value)) {
      AppendCertificates(differential::Bytes(value.Whole.Data, value.Whole.Data + value.Whole.Size),
                         ContentKind::TimestampToken, certs, nullptr);
    }
  }
  return certs;
}

std::vector<Comparison> CompareAll(DualService &services, const Bytes &signedData, const std::vector<Bytes> &trusted,
                                   const Bytes &digest) {
  std::vector<Comparison> out;
  // Host first, then firmware, with identical arguments; each Run releases its state before the
  // next one starts.
  auto both = [&](const std::string &what, const Bytes &entry, UINT8 operation, const Bytes &d) {
    out.push_back({what, services.Run(services.Host(), signedData, entry, operation, d),
                   services.Run(services.Firmware(), signedData, entry, operation, d)});
  };
  both("op 6", {}, SIGNED_DATA_OP_DIGEST_ALGORITHM, {});
  both("op 0x12", {}, SIGNED_DATA_OP_SIGNER_CHAIN, {});
  both("op 0x11", {}, SIGNED_DATA_OP_OTHER_CERTIFICATES, {});
  // Same length, one bit off, so a refusal can only come from comparing the digest. An empty
  // digest stays empty.
  Bytes otherDigest = digest;
  if (!otherDigest.empty()) otherDigest[0] ^= 1;
  for (size_t i = 0; i < trusted.size(); ++i) {
    std::string n = " with entry " + std::to_string(i);
    both("op 1" + n, trusted[i], SIGNED_DATA_OP_VERIFY_TRUSTED, digest);
    both("op 1 (other digest)" + n, trusted[i], SIGNED_DATA_OP_VERIFY_TRUSTED, otherDigest);
    both("op 12" + n, trusted[i], SIGNED_DATA_OP_CHECK_FORBIDDEN, digest);
    both("op 16" + n, trusted[i], SIGNED_DATA_OP_VERIFY_TIMESTAMP, digest);
    for (const EVP_MD *md : {EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
      both("op 12 TBS " + std::string(EVP_MD_get0_name(md)) + n, TbsEntry(trusted[i], md),
           SIGNED_DATA_OP_CHECK_FORBIDDEN, digest);
    }
  }
  return out;
}

}  // namespace differential
