// Hand-built Authenticode signatures for the cases a signing tool will not
// make: keys and certificates made in-process with OpenSSL, and a
// SignedData assembled element by element from a Recipe, signed for real
// over whatever attributes the recipe asks for.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dual_service.h"

namespace differential {

Bytes Tlv(uint8_t tag, const Bytes &content);
Bytes Cat(const std::vector<Bytes> &parts);
Bytes Seq(const std::vector<Bytes> &parts);
Bytes Oid(const char *dotted);
Bytes Null();
Bytes Octets(const Bytes &content);
Bytes Digest(const EVP_MD *md, const Bytes &data);

inline constexpr const char *kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
inline constexpr const char *kDataOid = "1.2.840.113549.1.7.1";

using KeyPtr = std::shared_ptr<EVP_PKEY>;
KeyPtr MakeRsaKey(int bits, unsigned long exponent = 65537);

struct Cert {
  Bytes der;
  KeyPtr key;
  std::string subject;
};

struct CertSpec {
  std::string subject;
  const Cert *issuer = nullptr;                                 // null: self-signed
  std::string issuerName;                                       // overrides the issuer's subject (for loops)
  KeyPtr signingKey;                                            // overrides the issuer's key
  KeyPtr key;                                                   // null: a fresh RSA-2048 key
  std::vector<std::pair<std::string, std::string>> extensions;  // name, value (openssl config syntax)
  const EVP_MD *md = EVP_sha256();
  long serial = 1;
};
inline const std::vector<std::pair<std::string, std::string>> kCaExtensions = {
    {"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "critical,keyCertSign,cRLSign"}};
inline const std::vector<std::pair<std::string, std::string>> kLeafExtensions = {
    {"basicConstraints", "CA:FALSE"}, {"keyUsage", "critical,digitalSignature"}};
Cert MakeCert(const CertSpec &spec);

// The certificate with its outer signatureAlgorithm changed from
// sha256WithRSA to sha512WithRSA (the TBS copy unchanged).
Bytes WithOuterAlgorithmChanged(const Bytes &der);
// The certificate's TBS as it is (naming its own algorithm), signed again
// with Md by Key, the outer signatureAlgorithm naming Md.
Bytes WithOuterResigned(const Bytes &der, const KeyPtr &key, const EVP_MD *md);
// The certificate with the last byte of its signature changed.
Bytes WithSignatureBroken(const Bytes &der);
// The TBS hash entry of operation 12: SHA-256 of the TBSCertificate and a
// zeroed EFI_TIME.
Bytes TbsEntry(const Bytes &der, const EVP_MD *md = EVP_sha256());

struct Recipe {
  const Cert *signer = nullptr;
  std::vector<Bytes> certificates;  // carried, in this order
  const EVP_MD *md = EVP_sha256();  // SignerInfo digestAlgorithm
  Bytes imageDigest = Bytes(32, 0x5A);
  const char *imageDigestOid = "2.16.840.1.101.3.4.2.1";
  // Faults a lax verifier lets through.
  int signerInfos = 1;
  int contentTypes = 1;
  int messageDigests = 1;
  const char *contentTypeOid = kSpcIndirectDataOid;
  bool wrongMessageDigest = false;
  const EVP_MD *digestInfoMd = nullptr;  // hash named inside the RSA block; null: md
  std::optional<Bytes> signatureValue;   // replaces the RSA signature
  bool flipSignature = false;            // last byte of the RSA signature changed
  bool forgeExponent3 = false;           // CubeRootForgery of the attributes' SHA-256
  Bytes unauthenticatedAttributes;       // content of [1]; empty: none
};
Bytes BuildSignedData(const Recipe &recipe);

// The RSA signature value of a SignedData's SignerInfo.
Bytes SignatureValueOf(const Bytes &signedData);
// The content of the SignerInfo's unauthenticated attributes of a SignedData
// (to move timestamp tokens between signatures).
Bytes UnauthenticatedAttributesOf(const Bytes &signedData);

// s = ceil(cbrt(00 01 FF 00 DigestInfo(sha256, Digest) 00..)) for an
// exponent-3 key of ModulusBytes: what a verifier that skips the padding and
// ignores trailing bytes takes for a signature.
Bytes CubeRootForgery(const Bytes &digest, size_t modulusBytes);

// The modulus of a key, big-endian.
Bytes ModulusOf(const KeyPtr &key);

}  // namespace differential
