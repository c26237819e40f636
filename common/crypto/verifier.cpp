/*
 * Answers one signature-service request from the bytes handed in. VerifySignedData parses the
 * signature into a stack-held ParsedSignature, then the operation byte picks a helper that works
 * on the parsed data and on a view of its certificates. Cheap comparisons of digests and names
 * come before public-key work, and a Budget made afresh for the operation limits that work. The
 * data and dataSize pointers change meaning with the operation: a digest to compare, a byte to
 * fill, a time in seconds or a newly allocated list.
 */
#include "common/crypto/verifier.h"

#include "common/crypto/chain.h"
#include "common/memory_ops.h"
#include "uefi/time.h"

namespace common::crypto {
namespace {

// dbx certificate-hash entries as imageauth passes them: the TBS hash and
// an EFI_TIME.
constexpr UINTN kRevocationTimeSize = 16;
// TbsHashBySize adds this constant to a digest length to recognise an entry, so a different
// EFI_TIME size must stop the build instead of making entries unrecognisable.
static_assert(kRevocationTimeSize == sizeof(EFI_TIME));

constexpr Digest kTbsHashes[] = {Digest::Sha256, Digest::Sha384, Digest::Sha512};

// The size alone names the algorithm: 48 bytes is SHA-256, 64 is SHA-384 and 80 is SHA-512. The
// time has to be part of the entry, since a bare SHA-384 hash is 48 bytes too and would be taken
// for SHA-256. Null means that no algorithm fits.
const DigestAlgorithm *TbsHashBySize(UINTN size) {
  for (Digest kind : kTbsHashes) {
    if (DigestOf(kind).Size + kRevocationTimeSize == size) return &DigestOf(kind);
  }
  return nullptr;
}

// Frees the parse on every path out of an operation.
class ParsedSignature {
 public:
  ParsedSignature(const Allocator &pool, Bytes der, ContentKind kind) : pool_(pool) {
    result_ = ParseSignedData(pool, der, kind, data_);
  }
  // Runs after a failed parse as well, so data_ must be releasable whatever the result was.
  ~ParsedSignature() { ReleaseSignedData(pool_, data_); }
  // A copy would release the same allocations a second time.
  ParsedSignature(const ParsedSignature &) = delete;
  ParsedSignature &operator=(const ParsedSignature &) = delete;
  ParseResult Result() const { return result_; }
  const SignedData &Data() const { return data_; }
  // A view, not a copy: it must not be used after this object is gone.
  CertificatePool Pool() const { return {data_.Certificates, data_.CertificateCount}; }

 private:
  const Allocator &pool_;
  SignedData data_;
  ParseResult result_;
};

// For failed parses only. Ok would also come out as EFI_UNSUPPORTED, so callers test for it first.
EFI_STATUS ParseStatus(ParseResult result) {
  return result == ParseResult::OutOfMemory ? EFI_OUT_OF_RESOURCES : EFI_UNSUPPORTED;
}

bool DigestMatches(const SignedData &data, void **buffer, UINTN *size) {
  if (buffer == nullptr || size == nullptr || *buffer == nullptr) return false;
  // The sizes must agree before the bytes are compared, because the comparison length comes from
  // the signature and a shorter caller buffer would be read past its end.
  return *size == data.ImageDigestValue.Size &&
         CompareBytes(*buffer, data.ImageDigestValue.Data, data.ImageDigestValue.Size) == 0;
}

EFI_STATUS VerifyTrusted(const SignedData &data, const CertificatePool &pool, const Certificate &anchor, void **buffer,
                         UINTN *size) {
  if (!DigestMatches(data, buffer, size)) return EFI_SECURITY_VIOLATION;
  Budget budget;
  // The signer's own signature is charged to the same budget as the chain search below, and it is
  // charged before the work is done.
  if (!budget.TakeRsa() || !SignerVerified(data)) return EFI_SECURITY_VIOLATION;
  return ChainToAnchor(pool, data.SignerIndex, anchor, budget) == ChainResult::Trusted ? EFI_SUCCESS
                                                                                       : EFI_SECURITY_VIOLATION;
}

// Operation 12. A signature check it has no budget left for counts as
// "found": a revocation must not be missed because a hostile certificate
// list used up the work.
EFI_STATUS CheckForbidden(const Allocator &allocator, const SignedData &data, const CertificatePool &pool,
                          Bytes trusted) {
  bool *reachable = static_cast<bool *>(allocator.Allocate(allocator.Context, pool.Count * sizeof(bool)));
  if (reachable == nullptr) return EFI_OUT_OF_RESOURCES;
  // Certificates that are carried but not reachable from the signer are skipped below, so an
  // unrelated one cannot produce a match.
  ReachableFrom(pool, data.SignerIndex, reachable);
  EFI_STATUS status = EFI_NOT_FOUND;
  Certificate forbidden;
  // The entry's form is found by trying: whatever parses as a certificate is one, and only then is
  // the size tested for a TBS hash entry.
  if (ParseCertificate(trusted, forbidden)) {
    Budget budget;
    for (UINTN i = 0; i < pool.Count && status == EFI_NOT_FOUND; ++i) {
      if (!reachable[i]) continue;
      const Certificate &cert = pool.Items[i];
      // Carried, or (it need not be carried) the issuer the chain ends at.
      bool carried = BytesEqual(cert.Der, forbidden.Der);
      // Ordered by cost: identical bytes need no RSA, and the budget is touched only when the
      // names already match.
      if (carried || (NamesMatchFolded(forbidden.Subject, cert.Issuer) &&
                      (!budget.TakeRsa() || SignatureVerifiedBy(cert, forbidden)))) {
        // EFI_SUCCESS means that the signature is revoked; it also ends the loop.
        status = EFI_SUCCESS;
      }
    }
  } else if (const DigestAlgorithm *algorithm = TbsHashBySize(trusted.Size)) {
    for (UINTN i = 0; i < pool.Count && status == EFI_NOT_FOUND; ++i) {
      if (!reachable[i]) continue;
      UINT8 digest[hash::kMaxDigestSize];
      // Only the TBS part is hashed, so a certificate signed anew over the same content still
      // matches. The time behind the hash in the entry is not looked at.
      DigestBytes(*algorithm, pool.Items[i].Tbs, digest);
      if (CompareBytes(digest, trusted.Data, algorithm->Size) == 0) status = EFI_SUCCESS;
    }
  } else {
    status = EFI_INVALID_PARAMETER;
  }
  // Every branch above falls through to here, which is what keeps the flags from leaking. A new
  // early return would have to free them.
  allocator.Free(allocator.Context, reachable);
  return status;
}

// TSTInfo ::= SEQUENCE { version, policy, messageImprint, serialNumber,
// genTime, ... }: the imprint and the time.
bool ReadTstInfo(Bytes der, const DigestAlgorithm *&imprintAlgorithm, Bytes &imprint, UINT64 &seconds) {
  Der info, item, messageImprint, hashed, genTime;
  if (!Validate(der) || !ReadWhole(der, info) || info.Tag != kTagSequence) return false;
  Reader fields(info.Content);
  // Version, policy and serial number share one variable because they are read only to move past
  // them. Fields after the time are ignored, so this reader is not required to be at its end.
  if (!ReadTagged(fields, kTagInteger, item) || !ReadTagged(fields, kTagOid, item) ||
      !ReadTagged(fields, kTagSequence, messageImprint) || !ReadTagged(fields, kTagInteger, item) ||
      !ReadTagged(fields, kTagGeneralizedTime, genTime)) {
    return false;
  }
  Reader imprintFields(messageImprint.Content);
  Bytes oid;
  if (!ReadAlgorithm(imprintFields, oid) || !ReadTagged(imprintFields, kTagOctetString, hashed) ||
      !imprintFields.AtEnd()) {
    return false;
  }
  imprintAlgorithm = DigestByOid(oid);
  imprint = hashed.Content;
  // The null test must come first. The size test lets the caller compare imprint.Size bytes
  // against a digest of that algorithm: a SHA-256 imprint must be 32 bytes.
  return imprintAlgorithm != nullptr && imprint.Size == imprintAlgorithm->Size &&
         TimeToSeconds(kTagGeneralizedTime, genTime.Content, seconds);
}

// One RFC 3161 token: its signature, its chain to Anchor and its imprint
// of the outer signature value.
EFI_STATUS TokenTime(const Allocator &allocator, Bytes token, const SignerInfo &outer, const Certificate &anchor,
                     Budget &budget, UINT64 &seconds) {
  ParsedSignature parsed(allocator, token, ContentKind::TimestampToken);
  // Kept apart from the other failures, because VerifyTimestamp gives up on lack of memory but
  // goes on to the next token after a bad one.
  if (parsed.Result() == ParseResult::OutOfMemory) return EFI_OUT_OF_RESOURCES;
  if (parsed.Result() != ParseResult::Ok) return EFI_SECURITY_VIOLATION;
  const SignedData &data = parsed.Data();
  const DigestAlgorithm *algorithm = nullptr;
  Bytes imprint;
  UINT64 time = 0;
  if (!ReadTstInfo(data.Content, algorithm, imprint, time)) return EFI_SECURITY_VIOLATION;
  UINT8 digest[hash::kMaxDigestSize];
  // This ties the token to this very signature: the signature value is hashed with the algorithm
  // the token names and compared before any RSA is spent.
  DigestBytes(*algorithm, outer.Signature, digest);
  if (CompareBytes(digest, imprint.Data, imprint.Size) != 0) return EFI_SECURITY_VIOLATION;
  if (!budget.TakeRsa() || !SignerVerified(data)) return EFI_SECURITY_VIOLATION;
  // The chain is built from the token's own certificates, not from those of the outer signature.
  if (ChainToAnchor(parsed.Pool(), data.SignerIndex, anchor, budget) != ChainResult::Trusted) {
    return EFI_SECURITY_VIOLATION;
  }
  // Written only after every check has passed.
  seconds = time;
  return EFI_SUCCESS;
}

// The first token that passes gives the time. One budget serves all tokens, so adding more of them
// to a signature does not add more public-key work.
EFI_STATUS VerifyTimestamp(const Allocator &allocator, const SignedData &data, const Certificate &anchor,
                           UINTN *dataSize) {
  Budget budget;
  Reader attributes(data.Signer.UnauthenticatedAttributes);
  while (!attributes.AtEnd() && !budget.Exhausted) {
    Der attribute, type, values, value;
    // An unreadable attribute leaves no position to go on from, so the search stops. The failures
    // below can use continue because the reader has already moved past the attribute.
    if (!ReadTagged(attributes, kTagSequence, attribute)) break;
    Reader fields(attribute.Content);
    if (!ReadTagged(fields, kTagOid, type) || !IsOid(type.Content, kOidRfc3161Token)) continue;
    if (!ReadTagged(fields, kTagSet, values)) continue;
    Reader inner(values.Content);
    // Only the first value of the set is tried.
    if (!ReadTagged(inner, kTagSequence, value)) continue;
    UINT64 seconds = 0;
    EFI_STATUS status = TokenTime(allocator, value.Whole, data.Signer, anchor, budget, seconds);
    if (status == EFI_OUT_OF_RESOURCES) return status;
    if (status == EFI_SUCCESS) {
      *dataSize = static_cast<UINTN>(seconds);
      return EFI_SUCCESS;
    }
  }
  return EFI_SECURITY_VIOLATION;
}

// The count byte, the packed items, then the certificates themselves, so
// the buffer stays valid however long the caller keeps it.
EFI_STATUS CertificateList(const Allocator &allocator, const CertificatePool &pool, const UINTN *indices, UINTN count,
                           void **data, UINTN *dataSize) {
  // The count has to fit the single leading byte; certificates beyond 255 are left out.
  if (count > 255) count = 255;
  // For certificates of 700 and 900 bytes the total is 1, plus two items, plus 1600. With a count
  // of 0 the result is a single zero byte.
  UINTN total = 1 + count * sizeof(SIGNATURE_SERVICE_CERT_ITEM);
  for (UINTN i = 0; i < count; ++i) total += pool.Items[indices[i]].Der.Size;
  auto *bytes = static_cast<UINT8 *>(allocator.Allocate(allocator.Context, total));
  if (bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  bytes[0] = static_cast<UINT8>(count);
  UINTN blob = 1 + count * sizeof(SIGNATURE_SERVICE_CERT_ITEM);
  for (UINTN i = 0; i < count; ++i) {
    const Bytes &der = pool.Items[indices[i]].Der;
    // The address is absolute and points into this same allocation, so a copy of the buffer would
    // still refer to the original.
    SIGNATURE_SERVICE_CERT_ITEM item{static_cast<UINT32>(der.Size),
                                     static_cast<UINT64>(reinterpret_cast<UINTN>(bytes + blob))};
    // Items start at offset 1 and may be misaligned, so they are copied as bytes rather than
    // assigned through a pointer.
    CopyBytes(bytes + 1 + i * sizeof(item), &item, sizeof(item));
    CopyBytes(bytes + blob, der.Data, der.Size);
    blob += der.Size;
  }
  *data = bytes;
  *dataSize = total;
  return EFI_SUCCESS;
}

// Lists either the chain found from the signer or the pool certificates outside that chain.
EFI_STATUS Certificates(const Allocator &allocator, const SignedData &data, const CertificatePool &pool,
                        bool signerChain, void **buffer, UINTN *size) {
  if (buffer == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  UINTN chain[kMaxPathLength];
  UINTN chainCount = FirstFoundChain(pool, data.SignerIndex, chain);
  if (signerChain) return CertificateList(allocator, pool, chain, chainCount, buffer, size);
  // Sized for the worst case, in which no certificate belongs to the chain.
  auto *others = static_cast<UINTN *>(allocator.Allocate(allocator.Context, pool.Count * sizeof(UINTN)));
  if (others == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN count = 0;
  for (UINTN i = 0; i < pool.Count; ++i) {
    bool inChain = false;
    for (UINTN j = 0; j < chainCount; ++j) inChain = inChain || chain[j] == i;
    if (!inChain) others[count++] = i;
  }
  EFI_STATUS status = CertificateList(allocator, pool, others, count, buffer, size);
  // Only the index list is scratch; the result holds its own copies of the certificates.
  allocator.Free(allocator.Context, others);
  return status;
}

}  // namespace

// Parses with the same content kind as VerifySignedData, so both apply the same rules. Null or
// empty input is refused with EFI_INVALID_PARAMETER before parsing.
EFI_STATUS CheckSignedDataPolicy(const Allocator &pool, const void *signedData, UINTN signedDataSize) {
  if (signedData == nullptr || signedDataSize == 0) return EFI_INVALID_PARAMETER;
  ParsedSignature parsed(pool, {static_cast<const UINT8 *>(signedData), signedDataSize}, ContentKind::Authenticode);
  return parsed.Result() == ParseResult::Ok ? EFI_SUCCESS : ParseStatus(parsed.Result());
}

EFI_STATUS VerifySignedData(const Allocator &pool, const void *signedData, UINTN signedDataSize,
                            const void *trustedData, UINTN trustedDataSize, void **data, UINTN *dataSize,
                            UINT8 operation, UINT32 flags) {
  (void)flags;
  if (signedData == nullptr || signedDataSize == 0) return EFI_INVALID_PARAMETER;
  // Answered before the parse, so a release succeeds even for bytes that would not parse.
  if (operation == SIGNED_DATA_OP_RELEASE) return EFI_SUCCESS;
  ParsedSignature parsed(pool, {static_cast<const UINT8 *>(signedData), signedDataSize}, ContentKind::Authenticode);
  if (parsed.Result() != ParseResult::Ok) return ParseStatus(parsed.Result());
  const SignedData &signature = parsed.Data();
  // A null pointer is given size 0, whatever size came with it; ParseCertificate refuses both.
  Bytes trusted{static_cast<const UINT8 *>(trustedData), trustedData != nullptr ? trustedDataSize : 0};

  switch (operation) {
    case SIGNED_DATA_OP_DIGEST_ALGORITHM:
      // The caller supplies the byte that *data points to; nothing is allocated here and dataSize
      // is not used.
      if (data == nullptr || *data == nullptr) return EFI_INVALID_PARAMETER;
      *static_cast<UINT8 *>(*data) = signature.ImageDigest->ServiceByte;
      return EFI_SUCCESS;
    case SIGNED_DATA_OP_VERIFY_TRUSTED: {
      Certificate anchor;
      // An unreadable anchor is the caller's error, reported differently from a signature that
      // fails to verify.
      if (!ParseCertificate(trusted, anchor)) return EFI_INVALID_PARAMETER;
      return VerifyTrusted(signature, parsed.Pool(), anchor, data, dataSize);
    }
    case SIGNED_DATA_OP_CHECK_FORBIDDEN:
      if (trustedData == nullptr) return EFI_INVALID_PARAMETER;
      return CheckForbidden(pool, signature, parsed.Pool(), trusted);
    case SIGNED_DATA_OP_VERIFY_TIMESTAMP: {
      // dataSize is where the time goes, in seconds since 1970; data is not used.
      if (dataSize == nullptr) return EFI_INVALID_PARAMETER;
      Certificate anchor;
      if (!ParseCertificate(trusted, anchor)) return EFI_INVALID_PARAMETER;
      return VerifyTimestamp(pool, signature, anchor, dataSize);
    }
    case SIGNED_DATA_OP_SIGNER_CHAIN:
      return Certificates(pool, signature, parsed.Pool(), true, data, dataSize);
    case SIGNED_DATA_OP_OTHER_CERTIFICATES:
      return Certificates(pool, signature, parsed.Pool(), false, data, dataSize);
    default:
      return EFI_UNSUPPORTED;
  }
}

}  // namespace common::crypto
