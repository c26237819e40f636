/*
 * Turns an encoded signature into views of its fields plus one allocated array of parsed
 * certificates, and then checks the signer against them. Parse validates the whole encoding, reads
 * content, certificate set and signer in their encoded order, and allocates last, when the signer
 * to look for is known. The views point into the caller's bytes, which must therefore outlive the
 * SignedData. SignerVerified needs a result of Ok that has not been released, because it uses the
 * digest pointer and the signer index unchecked.
 */
#include "common/crypto/signed_data.h"

#include "common/memory_ops.h"

namespace common::crypto {
namespace {

// The WIN_CERTIFICATE header before an Authenticode SignedData.
constexpr UINTN kWinCertificateHeaderSize = 8;

// The counts let ReadSignerInfo refuse a missing attribute and a repeated one with the same test
// for exactly 1. After a repeat the field holds the last value read.
struct Attributes {
  UINTN ContentTypes = 0, MessageDigests = 0;
  Bytes ContentType, MessageDigest;
};

// Counts and reads the two attributes every signer must have; each
// attribute's value SET must hold exactly one value.
bool ReadAttributes(Bytes set, Attributes &out) {
  Reader reader(set);
  while (!reader.AtEnd()) {
    Der attribute, type, values, value;
    if (!ReadTagged(reader, kTagSequence, attribute)) return false;
    Reader fields(attribute.Content);
    if (!ReadTagged(fields, kTagOid, type) || !ReadTagged(fields, kTagSet, values) || !fields.AtEnd()) return false;
    bool isType = IsOid(type.Content, kOidContentType), isDigest = IsOid(type.Content, kOidMessageDigest);
    // Other attributes need only the outer shape, so their sets may hold several values or none.
    if (!isType && !isDigest) continue;
    Reader inner(values.Content);
    if (!ReadElement(inner, value) || !inner.AtEnd()) return false;
    if (isType) {
      if (value.Tag != kTagOid) return false;
      out.ContentType = value.Content;
      ++out.ContentTypes;
    } else {
      if (value.Tag != kTagOctetString) return false;
      out.MessageDigest = value.Content;
      ++out.MessageDigests;
    }
  }
  return true;
}

// Every attribute is SEQUENCE { type OID, values SET }, whatever its type.
bool AttributesShaped(Bytes set) {
  Reader reader(set);
  while (!reader.AtEnd()) {
    Der attribute, type, values;
    if (!ReadTagged(reader, kTagSequence, attribute)) return false;
    Reader fields(attribute.Content);
    if (!ReadTagged(fields, kTagOid, type) || !ReadTagged(fields, kTagSet, values) || !fields.AtEnd()) return false;
  }
  return true;
}

bool ReadSignerInfo(Reader &reader, ContentKind kind, SignerInfo &out) {
  Der info, item;
  if (!ReadTagged(reader, kTagSequence, info)) return false;
  Reader fields(info.Content);
  if (!ReadTagged(fields, kTagInteger, item)) return false;
  bool present = false;
  // ReadOptional does not move the reader when the tag differs, so the issuer and serial branch
  // starts at this same element. Authenticode signers go straight to that branch.
  if (kind == ContentKind::TimestampToken && ReadOptional(fields, ContextTag(0, false), item, present) && present) {
    out.BySubjectKeyId = true;
    out.SubjectKeyId = item.Content;
  } else {
    Der sid, name, serial;
    if (!ReadTagged(fields, kTagSequence, sid)) return false;
    Reader sidFields(sid.Content);
    if (!ReadTagged(sidFields, kTagSequence, name) || !ReadTagged(sidFields, kTagInteger, serial) ||
        !sidFields.AtEnd()) {
      return false;
    }
    // The name is kept with its header and the serial without one, the forms in which IsSigner
    // compares them byte for byte.
    out.IssuerName = name.Whole;
    out.Serial = serial.Content;
  }
  Bytes digestOid, signatureOid;
  if (!ReadAlgorithm(fields, digestOid)) return false;
  out.Digest = DigestByOid(digestOid);
  if (out.Digest == nullptr) return false;

  Der attributes;
  if (!ReadTagged(fields, ContextTag(0, true), attributes)) return false;
  // Header included, since SignerVerified hashes the length bytes along with the content.
  out.AuthenticatedAttributes = attributes.Whole;
  Attributes found;
  if (!ReadAttributes(attributes.Content, found) || found.ContentTypes != 1 || found.MessageDigests != 1) return false;
  // The attribute must repeat the content type that Parse demands of the encapsulated content for
  // this kind.
  bool typeOk = kind == ContentKind::Authenticode ? IsOid(found.ContentType, kOidSpcIndirectData)
                                                  : IsOid(found.ContentType, kOidTstInfo);
  // SignerVerified compares Digest->Size bytes of this value, so a shorter one would be read past
  // its end.
  if (!typeOk || found.MessageDigest.Size != out.Digest->Size) return false;
  out.MessageDigest = found.MessageDigest;

  // PKCS#1 v1.5 only, and the signature must name the digest that is hashed.
  if (!ReadAlgorithm(fields, signatureOid)) return false;
  // The plain rsaEncryption OID names no digest and passes. A combined OID must map to the
  // signer's digest: SHA-256 there and SHA-1 with RSA here is refused.
  if (!IsOid(signatureOid, kOidRsaEncryption) && DigestBySignatureOid(signatureOid) != out.Digest) return false;
  Der signature;
  if (!ReadTagged(fields, kTagOctetString, signature)) return false;
  out.Signature = signature.Content;
  Der unauthenticated;
  if (!ReadOptional(fields, ContextTag(1, true), unauthenticated, present)) return false;
  if (present) {
    if (!AttributesShaped(unauthenticated.Content)) return false;
    out.UnauthenticatedAttributes = unauthenticated.Content;
  }
  return fields.AtEnd();
}

// Authenticode: SpcIndirectDataContent ::= SEQUENCE { data, messageDigest
// DigestInfo }; messageDigest covers its content octets.
bool ReadIndirectData(Bytes explicitContent, SignedData &out) {
  Der indirect, data, digestInfo, value;
  if (!ReadWhole(explicitContent, indirect) || indirect.Tag != kTagSequence) return false;
  out.Content = indirect.Content;
  Reader fields(indirect.Content);
  if (!ReadTagged(fields, kTagSequence, data) || !ReadTagged(fields, kTagSequence, digestInfo) || !fields.AtEnd()) {
    return false;
  }
  Reader info(digestInfo.Content);
  Bytes oid;
  if (!ReadAlgorithm(info, oid) || !ReadTagged(info, kTagOctetString, value) || !info.AtEnd()) return false;
  out.ImageDigest = DigestByOid(oid);
  // The size test guarantees that ImageDigestValue holds as many bytes as ImageDigest says.
  if (out.ImageDigest == nullptr || value.Content.Size != out.ImageDigest->Size) return false;
  out.ImageDigestValue = value.Content;
  return true;
}

// RFC 3161: eContent is an OCTET STRING holding a TSTInfo.
bool ReadTokenContent(Bytes explicitContent, SignedData &out) {
  Der octets;
  if (!ReadWhole(explicitContent, octets) || octets.Tag != kTagOctetString) return false;
  out.Content = octets.Content;
  return true;
}

// The search ends at the first match, and later entries are not read. The digest passed in is
// never null, as ReadSignerInfo has refused that, so an entry with an unknown algorithm cannot
// match by a null result.
bool DigestListed(Bytes set, const DigestAlgorithm *digest) {
  Reader reader(set);
  while (!reader.AtEnd()) {
    Bytes oid;
    if (!ReadAlgorithm(reader, oid)) return false;
    if (DigestByOid(oid) == digest) return true;
  }
  return false;
}

bool IsSigner(const SignerInfo &signer, const Certificate &cert) {
  // The size test keeps an empty identifier in the signer from matching a certificate whose own is
  // empty.
  if (signer.BySubjectKeyId) return cert.SubjectKeyId.Size != 0 && BytesEqual(cert.SubjectKeyId, signer.SubjectKeyId);
  return BytesEqual(cert.Issuer, signer.IssuerName) && BytesEqual(cert.Serial, signer.Serial);
}

ParseResult ReadCertificates(const Allocator &allocator, SignedData &out) {
  // The first pass only counts, so the limit applies before any memory is taken and one block of
  // the exact size is enough. A 513th certificate ends it as Malformed.
  UINTN count = 0;
  Reader counter(out.CertificateSet);
  Der item;
  while (!counter.AtEnd()) {
    if (!ReadElement(counter, item) || item.Tag != kTagSequence) return ParseResult::Malformed;
    if (++count > kMaxCarriedCertificates) return ParseResult::Malformed;
  }
  if (count == 0) return ParseResult::Malformed;  // a signature needs its signer's certificate
  void *block = allocator.Allocate(allocator.Context, count * sizeof(Certificate));
  if (block == nullptr) return ParseResult::OutOfMemory;
  out.Certificates = static_cast<Certificate *>(block);
  Reader reader(out.CertificateSet);
  for (UINTN i = 0; i < count; ++i) {
    if (!ReadCertificate(reader, out.Certificates[i])) {
      // Only the entries before i were read completely; the block itself is freed by
      // ParseSignedData.
      out.CertificateCount = i;
      return ParseResult::Malformed;
    }
    out.CertificateCount = i + 1;
  }
  // The first match wins if a certificate is carried twice. Finding none is Malformed, so after Ok
  // SignerIndex is within the array.
  for (UINTN i = 0; i < count; ++i) {
    if (IsSigner(out.Signer, out.Certificates[i])) {
      out.SignerIndex = i;
      return ParseResult::Ok;
    }
  }
  return ParseResult::Malformed;
}

ParseResult Parse(const Allocator &allocator, Bytes der, ContentKind kind, SignedData &out) {
  Bytes element;
  if (kind == ContentKind::Authenticode) {
    // The element comes back without its padding, which the ReadWhole below would refuse. An
    // element of 1001 bytes after the 8-byte header makes 1009, so up to 7 zero bytes may follow.
    if (!ValidatePadded(der, kWinCertificateHeaderSize, element)) return ParseResult::Malformed;
  } else {
    if (!Validate(der)) return ParseResult::Malformed;
    element = der;
  }
  Der contentInfo, type, wrapped, signedData, item;
  if (!ReadWhole(element, contentInfo) || contentInfo.Tag != kTagSequence) return ParseResult::Malformed;
  Reader top(contentInfo.Content);
  if (!ReadTagged(top, kTagOid, type) || !IsOid(type.Content, kOidSignedData) ||
      !ReadTagged(top, ContextTag(0, true), wrapped) || !top.AtEnd() || !ReadWhole(wrapped.Content, signedData) ||
      signedData.Tag != kTagSequence) {
    return ParseResult::Malformed;
  }
  Reader fields(signedData.Content);
  Der digestAlgorithms, encapsulated;
  if (!ReadTagged(fields, kTagInteger, item) || !ReadTagged(fields, kTagSet, digestAlgorithms) ||
      !ReadTagged(fields, kTagSequence, encapsulated)) {
    return ParseResult::Malformed;
  }
  Reader encap(encapsulated.Content);
  Der eType, eContent;
  if (!ReadTagged(encap, kTagOid, eType) || !ReadTagged(encap, ContextTag(0, true), eContent) || !encap.AtEnd()) {
    return ParseResult::Malformed;
  }
  // The kind selects both the expected OID and the reader, so a token passed as Authenticode fails
  // before its content is read.
  bool contentOk = kind == ContentKind::Authenticode
                       ? IsOid(eType.Content, kOidSpcIndirectData) && ReadIndirectData(eContent.Content, out)
                       : IsOid(eType.Content, kOidTstInfo) && ReadTokenContent(eContent.Content, out);
  if (!contentOk) return ParseResult::Malformed;

  bool present = false;
  if (!ReadOptional(fields, ContextTag(0, true), item, present) || !present) return ParseResult::Malformed;
  out.CertificateSet = item.Content;
  // An optional [1], the CRLs of CMS, is stepped over and its content is not kept.
  if (!ReadOptional(fields, ContextTag(1, true), item, present)) return ParseResult::Malformed;
  Der signerInfos;
  if (!ReadTagged(fields, kTagSet, signerInfos) || !fields.AtEnd()) return ParseResult::Malformed;
  Reader signers(signerInfos.Content);
  // Exactly one signer: with two, which one the image's trust rests on
  // would be the verifier's guess.
  if (!ReadSignerInfo(signers, kind, out.Signer) || !signers.AtEnd()) return ParseResult::Malformed;
  if (!DigestListed(digestAlgorithms.Content, out.Signer.Digest)) return ParseResult::Malformed;
  return ReadCertificates(allocator, out);
}

}  // namespace

ParseResult ParseSignedData(const Allocator &allocator, Bytes der, ContentKind kind, SignedData &out) {
  // The reset makes a failure before the allocation leave a null array, with nothing to free. It
  // also drops an array from earlier use, so a reused object must be released first.
  out = SignedData{};
  if (der.Data == nullptr || der.Size == 0) return ParseResult::Malformed;
  ParseResult result = Parse(allocator, der, kind, out);
  if (result != ParseResult::Ok) ReleaseSignedData(allocator, out);
  return result;
}

// A second call frees nothing, because the pointer is cleared. The byte views and SignerIndex keep
// their values, but the index no longer refers to anything.
void ReleaseSignedData(const Allocator &allocator, SignedData &data) {
  if (data.Certificates != nullptr) allocator.Free(allocator.Context, data.Certificates);
  data.Certificates = nullptr;
  data.CertificateCount = 0;
}

bool SignerVerified(const SignedData &data) {
  const SignerInfo &signer = data.Signer;
  const DigestAlgorithm &digest = *signer.Digest;
  UINT8 computed[hash::kMaxDigestSize];
  DigestBytes(digest, data.Content, computed);
  // The RSA signature covers only the attributes. This comparison is what ties the content to
  // them; without it, changed content would still pass.
  if (CompareBytes(computed, signer.MessageDigest.Data, digest.Size) != 0) return false;

  // The signature covers the attributes as a SET: the [0] tag re-written,
  // every other byte as received.
  const UINT8 setTag = kTagSet;
  // The first part is the single byte 31 and the second starts at the received length byte, so the
  // caller's bytes, which begin with A0, are neither changed nor copied here.
  Bytes parts[2] = {{&setTag, 1}, {signer.AuthenticatedAttributes.Data + 1, signer.AuthenticatedAttributes.Size - 1}};
  DigestBytes(digest, parts, 2, computed);
  const Certificate &cert = data.Certificates[data.SignerIndex];
  if (!cert.ExtensionsUsable) return false;
  return RsaVerify(cert.Key, digest, computed, signer.Signature);
}

}  // namespace common::crypto
