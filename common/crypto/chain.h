// The one chain builder of the signature service: from a signer through the
// certificates a SignedData carries to a trusted certificate, and the set
// of carried certificates that could lie on any such path.
//
// The search is bounded so that hostile certificate lists cost little: a
// path holds at most kMaxPathLength certificates, never one twice, and one
// call spends at most kMaxRsaOperations public-key operations and
// kMaxSearchSteps candidate checks. Reaching a bound is its own answer
// (Exhausted), which every caller turns into a refusal.
#pragma once

#include "common/crypto/x509.h"

namespace common::crypto {

inline constexpr UINTN kMaxPathLength = 16;
inline constexpr UINTN kMaxRsaOperations = 64;
inline constexpr UINTN kMaxSearchSteps = 4096;

enum class ChainResult : UINT8 { Trusted, NotTrusted, Exhausted };

// The work one service call may still do; shared by every search of it.
struct Budget {
  UINTN RsaOperations = kMaxRsaOperations;
  UINTN Steps = kMaxSearchSteps;
  bool Exhausted = false;
  bool TakeRsa();
  bool TakeStep();
};

struct CertificatePool {
  const Certificate *Items;
  UINTN Count;
};

// A path from Pool.Items[Leaf] to Anchor exists: the leaf is the anchor, or
// every link is issued (names, key identifiers, CA rules, path lengths,
// signatures) and the last one by the anchor or by a carried copy of it.
ChainResult ChainToAnchor(const CertificatePool &pool, UINTN leaf, const Certificate &anchor, Budget &budget);

// Marks (Reachable[i] = true) every carried certificate linked to Leaf by
// issuer names (compared folded, so that no spelling of a name escapes a
// revocation), Leaf included, up to kMaxPathLength links.
void ReachableFrom(const CertificatePool &pool, UINTN leaf, bool *reachable);

// The signer chain of the certificate lists: from Leaf, the first carried
// certificate that looks like the issuer of the last one, until a
// self-issued one or kMaxPathLength. Returns the count written to Chain.
UINTN FirstFoundChain(const CertificatePool &pool, UINTN leaf, UINTN *chain);

}  // namespace common::crypto
