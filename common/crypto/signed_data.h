// PKCS#7 / CMS SignedData as Authenticode and RFC 3161 tokens use it:
// exactly one SignerInfo, authenticated attributes with one contentType and
// one messageDigest, PKCS#1 v1.5 signatures. Parsing checks the structure
// and the algorithms; the signature itself is checked by SignerVerified.
#pragma once

#include "common/crypto/x509.h"

namespace common::crypto {

// Where the verifier takes its working memory from: the firmware's pool
// services, or the host's. Allocate answers null when there is no memory.
struct Allocator {
  void *Context;
  void *(*Allocate)(void *context, UINTN size);
  void (*Free)(void *context, void *block);
};

// The most certificates one SignedData may carry.
inline constexpr UINTN kMaxCarriedCertificates = 512;

enum class ContentKind : UINT8 { Authenticode, TimestampToken };

struct SignerInfo {
  bool BySubjectKeyId = false;
  Bytes IssuerName, Serial;  // issuerAndSerialNumber
  Bytes SubjectKeyId;        // subjectKeyIdentifier (tokens only)
  const DigestAlgorithm *Digest = nullptr;
  Bytes AuthenticatedAttributes;  // the whole [0] element
  Bytes MessageDigest;
  Bytes Signature;                  // OCTET STRING content: the RSA signature value
  Bytes UnauthenticatedAttributes;  // content of [1]; empty when absent
};

struct SignedData {
  Bytes Content;         // the bytes messageDigest covers
  Bytes CertificateSet;  // content of certificates [0]
  SignerInfo Signer;
  // The carried certificates, parsed (pool memory, Count of them).
  Certificate *Certificates = nullptr;
  UINTN CertificateCount = 0;
  UINTN SignerIndex = 0;  // the signer's certificate among them
  // Authenticode: the image digest of SpcIndirectDataContent.
  const DigestAlgorithm *ImageDigest = nullptr;
  Bytes ImageDigestValue;
};

enum class ParseResult : UINT8 { Ok, Malformed, OutOfMemory };

// Parses a ContentInfo of Kind. Authenticode data may be followed by the
// zero padding of its WIN_CERTIFICATE (8-byte header assumed before it);
// a token must fill its bytes exactly. The result's certificate array is
// released with ReleaseSignedData.
ParseResult ParseSignedData(const Allocator &allocator, Bytes der, ContentKind kind, SignedData &out);
void ReleaseSignedData(const Allocator &allocator, SignedData &data);

// The signer's messageDigest matches the content and its RSA signature
// over the authenticated attributes verifies with its certificate.
bool SignerVerified(const SignedData &data);

}  // namespace common::crypto
