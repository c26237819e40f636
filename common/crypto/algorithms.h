// The digest and signature algorithms the verifier knows, as constant
// tables: their object identifiers and the DER DigestInfo prefixes of
// PKCS#1 v1.5.
#pragma once

#include "common/crypto/der.h"
#include "common/hash/sha.h"

namespace common::crypto {

enum class Digest : UINT8 { Sha1, Sha256, Sha384, Sha512 };

struct DigestInfoPrefix {
  const UINT8 *Data;
  UINTN Size;
};

struct DigestAlgorithm {
  Digest Kind;
  hash::Algorithm Hash;
  UINT8 ServiceByte;  // operation 6's answer
  UINTN Size;
  Bytes Oid;                // id-sha*
  Bytes RsaOid;             // sha*WithRSAEncryption
  DigestInfoPrefix Prefix;  // DigestInfo up to the digest value
};

// Nothing for an identifier not in the table.
const DigestAlgorithm *DigestByOid(Bytes oid);
const DigestAlgorithm *DigestBySignatureOid(Bytes oid);
const DigestAlgorithm &DigestOf(Digest kind);

// Reads an AlgorithmIdentifier whose parameters are absent or NULL.
bool ReadAlgorithm(Reader &reader, Bytes &oid);

// Digest of the concatenation of Parts.
void DigestBytes(const DigestAlgorithm &algorithm, const Bytes *parts, UINTN count, UINT8 *out);
inline void DigestBytes(const DigestAlgorithm &algorithm, Bytes data, UINT8 *out) {
  DigestBytes(algorithm, &data, 1, out);
}

inline constexpr UINT8 kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
inline constexpr UINT8 kOidSignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
inline constexpr UINT8 kOidContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
inline constexpr UINT8 kOidMessageDigest[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
inline constexpr UINT8 kOidTstInfo[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};
inline constexpr UINT8 kOidSpcIndirectData[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
inline constexpr UINT8 kOidRfc3161Token[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x03, 0x01};
inline constexpr UINT8 kOidBasicConstraints[] = {0x55, 0x1D, 0x13};
inline constexpr UINT8 kOidKeyUsage[] = {0x55, 0x1D, 0x0F};
inline constexpr UINT8 kOidExtKeyUsage[] = {0x55, 0x1D, 0x25};
inline constexpr UINT8 kOidSubjectAltName[] = {0x55, 0x1D, 0x11};
inline constexpr UINT8 kOidCertificatePolicies[] = {0x55, 0x1D, 0x20};
inline constexpr UINT8 kOidSubjectKeyId[] = {0x55, 0x1D, 0x0E};
inline constexpr UINT8 kOidAuthorityKeyId[] = {0x55, 0x1D, 0x23};

}  // namespace common::crypto
