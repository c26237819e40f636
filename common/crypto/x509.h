// X.509 certificates as the chain builder needs them. A certificate is a
// set of views into its DER; parsing checks the structure, and what the
// policy does not accept for use (a key that is not RSA 2048-4096, an
// unknown critical extension, outer and TBS signature algorithms that
// differ) is recorded, not refused, so that a SignedData may carry such a
// certificate as long as no path uses it.
#pragma once

#include "common/crypto/algorithms.h"
#include "common/crypto/rsa.h"

namespace common::crypto {

inline constexpr UINT16 kKeyUsageDigitalSignature = 0x8000;
inline constexpr UINT16 kKeyUsageKeyCertSign = 0x0400;

struct Certificate {
  Bytes Der;     // the whole certificate
  Bytes Tbs;     // the TBSCertificate element, as signed
  Bytes Serial;  // INTEGER content
  Bytes Issuer;  // Name elements, compared byte for byte
  Bytes Subject;
  UINT32 Version = 1;
  RsaKey Key{};
  bool KeyParsed = false;                            // an RSA key that decodes, whatever its size
  bool RsaSigned = false;                            // the TBS names a PKCS#1 v1.5 signature algorithm
  bool KeyUsable = false;                            // RSA key the policy accepts
  const DigestAlgorithm *SignatureDigest = nullptr;  // null: signature not checkable
  Bytes Signature;                                   // BIT STRING bytes after the unused-bits octet
  bool ExtensionsUsable = true;                      // no unknown critical, duplicate or malformed extension
  bool ExtensionsMalformed = false;                  // a known extension that does not parse
  bool HasBasicConstraints = false;
  bool IsCa = false;
  INT32 PathLength = -1;  // -1: no pathLenConstraint
  bool HasKeyUsage = false;
  UINT16 KeyUsage = 0;                 // first two bytes of the BIT STRING, big-endian
  Bytes SubjectKeyId;                  // empty when absent
  Bytes AuthorityKeyId;                // keyIdentifier only; empty when absent
  UINT64 NotBefore = 0, NotAfter = 0;  // seconds since 1970; 0 when unreadable

  bool SelfIssued() const { return BytesEqual(Issuer, Subject); }
  // May sign other certificates: a CA, or a version 1 self-issued root;
  // keyCertSign when keyUsage is present.
  bool MayIssue() const;
};

// Names equal after the folding X.500 matching does (string types ignored,
// ASCII case folded, white space runs collapsed and trimmed): for finding
// revoked certificates, where a name written differently must not escape.
bool NamesMatchFolded(Bytes a, Bytes b);

// Parses one certificate that fills Der exactly (strict DER).
bool ParseCertificate(Bytes der, Certificate &out);
// Parses the certificate at the reader's position.
bool ReadCertificate(Reader &reader, Certificate &out);

// The RSA check of Child's signature by Issuer's key.
bool SignatureVerifiedBy(const Certificate &child, const Certificate &issuer);

// UTCTime or GeneralizedTime content to seconds since 1970; GeneralizedTime
// may carry a fraction, which is dropped. Only "Z" time zones.
bool TimeToSeconds(UINT8 tag, Bytes content, UINT64 &seconds);

}  // namespace common::crypto
