/*
 * Hashes a list of separate memory regions as if they lay back to back. The algorithm GUID is
 * looked up in a fixed table, and every pointer is checked before hashing starts. The digest is
 * finished in a local buffer and copied out at the end, so a refused call leaves the caller's
 * buffer as it was.
 */
#include "common/crypto/hash_regions.h"

#include "common/hash/sha.h"
#include "common/memory_ops.h"

namespace common::crypto {
namespace {

struct AlgorithmName {
  const EFI_GUID *Guid;
  common::hash::Algorithm Kind;
};

// A GUID without a row here is answered with EFI_UNSUPPORTED.
constexpr AlgorithmName kAlgorithms[] = {
    {&EFI_HASH_ALGORITHM_SHA1_GUID, common::hash::Algorithm::Sha1},
    {&EFI_HASH_ALGORITHM_SHA256_GUID, common::hash::Algorithm::Sha256},
    {&EFI_HASH_ALGORITHM_SHA384_GUID, common::hash::Algorithm::Sha384},
    {&EFI_HASH_ALGORITHM_SHA512_GUID, common::hash::Algorithm::Sha512},
};

}  // namespace

EFI_STATUS EFIAPI HashRegions(SignatureServiceProtocol *This, const EFI_GUID *HashAlgorithm, UINTN RegionCount,
                              const void *const *RegionAddresses, const UINTN *RegionLengths, UINT8 *Digest) {
  if (This == nullptr || HashAlgorithm == nullptr || Digest == nullptr) return EFI_INVALID_PARAMETER;
  if (RegionCount != 0 && (RegionAddresses == nullptr || RegionLengths == nullptr)) return EFI_INVALID_PARAMETER;
  // A null address is accepted only for a region of length zero.
  for (UINTN i = 0; i < RegionCount; ++i) {
    if (RegionAddresses[i] == nullptr && RegionLengths[i] != 0) return EFI_INVALID_PARAMETER;
  }
  const AlgorithmName *algorithm = nullptr;
  for (const auto &candidate : kAlgorithms) {
    if (GuidEqual(*candidate.Guid, *HashAlgorithm)) algorithm = &candidate;
  }
  if (algorithm == nullptr) return EFI_UNSUPPORTED;

  common::hash::AnyContext ctx;
  common::hash::Init(ctx, algorithm->Kind);
  for (UINTN i = 0; i < RegionCount; ++i) {
    if (RegionLengths[i] != 0) common::hash::Update(ctx, RegionAddresses[i], RegionLengths[i]);
  }
  // Zeroed in full because a shorter digest does not fill it: SHA-256 sets bytes 0 to 31, and 32
  // to 63 stay zero.
  UINT8 digest[SIGNATURE_SERVICE_MAX_DIGEST_SIZE] = {};
  common::hash::Final(ctx, digest);
  // The caller's buffer is always 64 bytes; the part past the digest is zeroed
  // so no stale bytes of an earlier, longer digest remain.
  common::CopyBytes(Digest, digest, sizeof(digest));
  return EFI_SUCCESS;
}

}  // namespace common::crypto
