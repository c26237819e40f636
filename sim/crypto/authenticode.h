// An Authenticode signature (PKCS#7 SignedData of SpcIndirectDataContent)
// as the signature service holds it between operations.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sim {

class ParsedSignedData {
 public:
  // Nothing when the bytes are not an Authenticode SignedData.
  static std::unique_ptr<ParsedSignedData> Parse(std::span<const uint8_t> der);
  ~ParsedSignedData();
  ParsedSignedData(const ParsedSignedData &) = delete;
  ParsedSignedData &operator=(const ParsedSignedData &) = delete;

  const std::vector<uint8_t> &Der() const { return der_; }
  // OpenSSL NID of the digest the SpcIndirectDataContent carries.
  int DigestNid() const { return digestNid_; }
  const std::vector<uint8_t> &ImageDigest() const { return imageDigest_; }

  // The signer and the certificates above it that the SignedData carries,
  // signer first.
  const std::vector<X509 *> &SignerChain() const { return chain_; }
  // Carried certificates that are not in the signer chain.
  std::vector<X509 *> OtherCertificates() const;

  // The signature over the content is sound (no chain check).
  bool SignatureValid() const;
  // The signer chains to Anchor (any certificate of the chain, the signer
  // included, may be the anchor); validity times and purposes are ignored.
  bool ChainsTo(X509 *anchor) const;
  // Forbidden is a carried certificate that could lie on a path from the
  // signer, or issued one of them.
  bool ChainContains(X509 *forbidden) const;
  // A certificate that could lie on a path whose to-be-signed part hashes
  // (with MdNid) to Hash.
  bool ChainHasTbsHash(int mdNid, std::span<const uint8_t> hash) const;
  // The signing time of the RFC 3161 timestamp countersignature, verified
  // against Anchor; nothing when there is none or it does not verify.
  std::optional<uint64_t> TimestampVerifiedBy(X509 *anchor) const;

 private:
  ParsedSignedData() = default;
  // The signer and every carried certificate linked to it by issuer names.
  std::vector<X509 *> PossiblePathCertificates() const;

  std::vector<uint8_t> der_;
  PKCS7 *p7_ = nullptr;
  X509 *signer_ = nullptr;  // owned by p7_
  std::vector<X509 *> chain_;
  std::vector<uint8_t> content_;  // SpcIndirectDataContent without its outer header
  std::vector<uint8_t> imageDigest_;
  int digestNid_ = 0;
};

// Verifies Leaf against Anchor with Untrusted as intermediates: partial
// chains allowed, no time check, any purpose.
bool VerifyChainToAnchor(X509 *leaf, STACK_OF(X509) * untrusted, X509 *anchor);

}  // namespace sim
