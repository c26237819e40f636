/*
 * Links certificates from a pool into issuer chains, in three ways of differing strictness.
 * ChainToAnchor is a depth-first search with backtracking that trusts a leaf only through checked
 * signatures up to the given anchor, or when the leaf is the anchor itself. Its Search helper
 * remembers signature results, while the caller's Budget limits the work and keeps its spent state
 * between calls. ReachableFrom and FirstFoundChain check no signatures, so their results say
 * nothing about trust.
 */
#include "common/crypto/chain.h"

namespace common::crypto {
namespace {

// Stands for the anchor where a pool index is expected, so links to it can be remembered like the
// others.
constexpr UINTN kAnchor = ~static_cast<UINTN>(0);

// A candidate's names and key identifiers fit the child. Key identifiers
// only filter: when either is missing they say nothing.
bool NamesLink(const Certificate &issuer, const Certificate &child) {
  // Names must agree byte for byte here, whereas ReachableFrom goes by NamesMatchFolded.
  if (!BytesEqual(issuer.Subject, child.Issuer)) return false;
  if (child.AuthorityKeyId.Size != 0 && issuer.SubjectKeyId.Size != 0 &&
      !BytesEqual(child.AuthorityKeyId, issuer.SubjectKeyId)) {
    return false;
  }
  return true;
}

struct Search {
  Search(const CertificatePool &pool, const Certificate &anchor, Budget &spend)
      : Pool(pool), Anchor(anchor), Spend(spend) {}
  const CertificatePool &Pool;
  const Certificate &Anchor;
  Budget &Spend;
  struct Edge {
    UINTN Child, Parent;
    bool Verified;
  };
  // Each entry costs one RSA operation from the budget and the append has no bounds check, so a
  // budget must not start above kMaxRsaOperations.
  Edge Edges[kMaxRsaOperations] = {};
  UINTN EdgeCount = 0;

  const Certificate &At(UINTN index) const { return index == kAnchor ? Anchor : Pool.Items[index]; }

  // Signature checks are remembered, so another path over the same link
  // costs nothing.
  bool Signed(UINTN child, UINTN parent) {
    for (UINTN i = 0; i < EdgeCount; ++i) {
      if (Edges[i].Child == child && Edges[i].Parent == parent) return Edges[i].Verified;
    }
    // A refusal also returns false but is not remembered. Callers must look at Exhausted to tell
    // it from a bad signature.
    if (!Spend.TakeRsa()) return false;
    bool verified = SignatureVerifiedBy(At(child), At(parent));
    Edges[EdgeCount++] = {child, parent, verified};
    return verified;
  }

  // Issuer may sign the last certificate of Path (Depth long).
  bool MayIssueFor(const Certificate &issuer, const UINTN *path, UINTN depth) const {
    if (!issuer.ExtensionsUsable || !issuer.MayIssue() || !NamesLink(issuer, At(path[depth - 1]))) return false;
    if (issuer.PathLength >= 0) {
      // Counts the intermediates below the issuer, leaving out the leaf at index 0 and self-issued
      // certificates. With a leaf and two ordinary intermediates on the path, below is 2 and a
      // PathLength of 1 refuses; if one of them is self-issued, below is 1 and it passes.
      UINTN below = 0;
      for (UINTN i = 1; i < depth; ++i) {
        if (!At(path[i]).SelfIssued()) ++below;
      }
      if (below > static_cast<UINTN>(issuer.PathLength)) return false;
    }
    return true;
  }
};

}  // namespace

// Exhausted is set by the first request that cannot be met, not by spending the last unit:
// starting from 1, the first call succeeds and the second sets it.
bool Budget::TakeRsa() {
  if (RsaOperations == 0) {
    Exhausted = true;
    return false;
  }
  --RsaOperations;
  return true;
}

bool Budget::TakeStep() {
  if (Steps == 0) {
    Exhausted = true;
    return false;
  }
  --Steps;
  return true;
}

ChainResult ChainToAnchor(const CertificatePool &pool, UINTN leaf, const Certificate &anchor, Budget &budget) {
  if (leaf >= pool.Count || !pool.Items[leaf].ExtensionsUsable) return ChainResult::NotTrusted;
  // A leaf identical to the anchor needs no signature check and spends no budget.
  if (BytesEqual(pool.Items[leaf].Der, anchor.Der)) return ChainResult::Trusted;

  Search search(pool, anchor, budget);
  UINTN path[kMaxPathLength];
  // Each level keeps its own place in the pool, so after a dead end the search resumes with the
  // next candidate instead of starting over.
  UINTN cursor[kMaxPathLength];
  bool anchorTried[kMaxPathLength];
  path[0] = leaf;
  cursor[0] = 0;
  anchorTried[0] = false;
  UINTN depth = 1;
  while (depth > 0) {
    if (budget.Exhausted) return ChainResult::Exhausted;
    UINTN level = depth - 1;
    UINTN current = path[level];
    // The anchor is tried once per level, before any pool certificate, which finds the shortest
    // finish from this point. A full path still gets this try, although it can grow no further.
    if (!anchorTried[level]) {
      anchorTried[level] = true;
      if (search.MayIssueFor(anchor, path, depth) && search.Signed(current, kAnchor)) return ChainResult::Trusted;
      continue;
    }
    bool pushed = false;
    while (cursor[level] < pool.Count && depth < kMaxPathLength) {
      UINTN candidate = cursor[level]++;
      // A step is charged for every candidate looked at, even one rejected at once, so a large
      // pool cannot make the search run on without limit.
      if (!budget.TakeStep()) return ChainResult::Exhausted;
      // Keeps certificates that issued each other from forming an endless loop.
      bool onPath = false;
      for (UINTN i = 0; i < depth; ++i) onPath = onPath || path[i] == candidate;
      if (onPath || !search.MayIssueFor(pool.Items[candidate], path, depth)) continue;
      if (!search.Signed(current, candidate)) {
        if (budget.Exhausted) return ChainResult::Exhausted;
        continue;
      }
      // The pool may hold its own copy of the anchor. The link to it has just been verified, so
      // the chain is complete.
      if (BytesEqual(pool.Items[candidate].Der, anchor.Der)) return ChainResult::Trusted;
      path[depth] = candidate;
      cursor[depth] = 0;
      anchorTried[depth] = false;
      ++depth;
      pushed = true;
      break;
    }
    // Drops the dead end; the level below has already moved its cursor past it.
    if (!pushed) --depth;
  }
  return budget.Exhausted ? ChainResult::Exhausted : ChainResult::NotTrusted;
}

// The reachable array needs pool.Count entries. Names alone decide here, so the marked set may
// include certificates that never signed anything on the way.
void ReachableFrom(const CertificatePool &pool, UINTN leaf, bool *reachable) {
  for (UINTN i = 0; i < pool.Count; ++i) reachable[i] = false;
  if (leaf >= pool.Count) return;
  reachable[leaf] = true;
  // Breadth first, one level per link: a certificate reached at level L has
  // a path of L links from the leaf.
  for (UINTN level = 1; level < kMaxPathLength; ++level) {
    bool grew = false;
    for (UINTN child = 0; child < pool.Count; ++child) {
      if (!reachable[child]) continue;
      for (UINTN parent = 0; parent < pool.Count; ++parent) {
        if (!reachable[parent] && NamesMatchFolded(pool.Items[parent].Subject, pool.Items[child].Issuer)) {
          reachable[parent] = true;
          grew = true;
        }
      }
    }
    // A pass that marks nothing would only repeat itself.
    if (!grew) break;
  }
}

// Takes the first fitting issuer in pool order and never goes back, so another order can give
// another chain. The chain array needs room for kMaxPathLength indexes; the return value is how
// many were filled, 0 for a leaf outside the pool.
UINTN FirstFoundChain(const CertificatePool &pool, UINTN leaf, UINTN *chain) {
  if (leaf >= pool.Count) return 0;
  // A certificate whose extensions do not parse links to nothing: what it
  // says about its issuer or its own use cannot be read. Nor does an issuer
  // whose key cannot check the child's kind of signature.
  auto looksIssued = [](const Certificate &issuer, const Certificate &child) {
    return !issuer.ExtensionsMalformed && !child.ExtensionsMalformed && issuer.KeyParsed && child.RsaSigned &&
           NamesLink(issuer, child) && (!issuer.HasKeyUsage || (issuer.KeyUsage & kKeyUsageKeyCertSign) != 0);
  };
  UINTN count = 0;
  chain[count++] = leaf;
  while (count < kMaxPathLength) {
    const Certificate &current = pool.Items[chain[count - 1]];
    // A certificate that looks like its own issuer ends the chain and stays as its last entry.
    if (looksIssued(current, current)) break;
    UINTN found = pool.Count;
    for (UINTN i = 0; i < pool.Count && found == pool.Count; ++i) {
      bool taken = false;
      for (UINTN j = 0; j < count; ++j) taken = taken || chain[j] == i;
      if (!taken && looksIssued(pool.Items[i], current)) found = i;
    }
    if (found == pool.Count) break;
    chain[count++] = found;
  }
  return count;
}

}  // namespace common::crypto
