/*
 * Maps object identifiers to digest algorithms and hashes data with the one chosen. ReadAlgorithm
 * takes the identifier out of a DER structure, one of the two lookups turns it into a row of a
 * constant table, and DigestBytes runs the hash that row names. The rows have static lifetime, so
 * returned pointers and references stay valid and need no release.
 */
#include "common/crypto/algorithms.h"

namespace common::crypto {
namespace {

constexpr UINT8 kSha1Oid[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
constexpr UINT8 kSha256Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr UINT8 kSha384Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr UINT8 kSha512Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
constexpr UINT8 kSha1RsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
constexpr UINT8 kSha256RsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
constexpr UINT8 kSha384RsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
constexpr UINT8 kSha512RsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};

constexpr UINT8 kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr UINT8 kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr UINT8 kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr UINT8 kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Row order must match the Digest enumerators, because DigestOf uses the enumerator as the index:
// Sha384 has value 2 and so selects the third row.
constexpr DigestAlgorithm kDigests[] = {
    {Digest::Sha1,
     hash::Algorithm::Sha1,
     0,
     hash::kSha1DigestSize,
     {kSha1Oid, sizeof(kSha1Oid)},
     {kSha1RsaOid, sizeof(kSha1RsaOid)},
     {kSha1Prefix, sizeof(kSha1Prefix)}},
    {Digest::Sha256,
     hash::Algorithm::Sha256,
     1,
     hash::kSha256DigestSize,
     {kSha256Oid, sizeof(kSha256Oid)},
     {kSha256RsaOid, sizeof(kSha256RsaOid)},
     {kSha256Prefix, sizeof(kSha256Prefix)}},
    {Digest::Sha384,
     hash::Algorithm::Sha384,
     2,
     hash::kSha384DigestSize,
     {kSha384Oid, sizeof(kSha384Oid)},
     {kSha384RsaOid, sizeof(kSha384RsaOid)},
     {kSha384Prefix, sizeof(kSha384Prefix)}},
    {Digest::Sha512,
     hash::Algorithm::Sha512,
     3,
     hash::kSha512DigestSize,
     {kSha512Oid, sizeof(kSha512Oid)},
     {kSha512RsaOid, sizeof(kSha512RsaOid)},
     {kSha512Prefix, sizeof(kSha512Prefix)}},
};

}  // namespace

const DigestAlgorithm *DigestByOid(Bytes oid) {
  for (const auto &d : kDigests) {
    if (BytesEqual(d.Oid, oid)) return &d;
  }
  return nullptr;
}

// Matches only identifiers that name a digest together with RSA. The plain kOidRsaEncryption is in
// no row and gives null.
const DigestAlgorithm *DigestBySignatureOid(Bytes oid) {
  for (const auto &d : kDigests) {
    if (BytesEqual(d.RsaOid, oid)) return &d;
  }
  return nullptr;
}

// There is no range check, so kind must be one of the declared enumerators.
const DigestAlgorithm &DigestOf(Digest kind) { return kDigests[static_cast<UINTN>(kind)]; }

// Writes oid only on success; after a failure the caller's value is unchanged.
bool ReadAlgorithm(Reader &reader, Bytes &oid) {
  Der algorithm, id;
  if (!ReadTagged(reader, kTagSequence, algorithm)) return false;
  Reader inner(algorithm.Content);
  if (!ReadTagged(inner, kTagOid, id)) return false;
  // Parameters may be missing, but if present they must be one empty NULL with nothing after it.
  // Any other parameters, such as a SEQUENCE, reject the whole identifier.
  if (!inner.AtEnd()) {
    Der parameters;
    if (!ReadTagged(inner, kTagNull, parameters) || parameters.Content.Size != 0 || !inner.AtEnd()) return false;
  }
  oid = id.Content;
  return true;
}

// Parts are hashed in order with no separator, so "ab" then "c" gives the same digest as "abc".
// The out buffer must have room for the algorithm's full digest.
void DigestBytes(const DigestAlgorithm &algorithm, const Bytes *parts, UINTN count, UINT8 *out) {
  hash::AnyContext ctx;
  hash::Init(ctx, algorithm.Hash);
  for (UINTN i = 0; i < count; ++i) {
    // An empty part adds nothing to the digest, and its Data pointer is not used.
    if (parts[i].Size != 0) hash::Update(ctx, parts[i].Data, parts[i].Size);
  }
  hash::Final(ctx, out);
}

}  // namespace common::crypto
