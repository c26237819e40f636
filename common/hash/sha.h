// SHA-1, SHA-256, SHA-384 and SHA-512 for freestanding code: no library, no
// allocation, every context a plain record the caller owns. A digest is fed
// in any number of pieces; Final writes it and leaves the context spent.
#pragma once

#include "uefi/base.h"

namespace common::hash {

inline constexpr UINTN kSha1DigestSize = 20;
inline constexpr UINTN kSha256DigestSize = 32;
inline constexpr UINTN kSha384DigestSize = 48;
inline constexpr UINTN kSha512DigestSize = 64;
inline constexpr UINTN kMaxDigestSize = 64;

struct Sha1Context {
  UINT32 State[5];
  UINT64 TotalBytes;
  UINT8 Block[64];
  UINTN Filled;
};

struct Sha256Context {
  UINT32 State[8];
  UINT64 TotalBytes;
  UINT8 Block[64];
  UINTN Filled;
};

// SHA-384 is SHA-512 with other initial values and a shorter output.
struct Sha512Context {
  UINT64 State[8];
  UINT64 TotalBytesLow;
  UINT64 TotalBytesHigh;
  UINT8 Block[128];
  UINTN Filled;
  UINTN DigestSize;
};

void Sha1Init(Sha1Context &ctx);
void Sha1Update(Sha1Context &ctx, const void *data, UINTN size);
void Sha1Final(Sha1Context &ctx, UINT8 digest[kSha1DigestSize]);

void Sha256Init(Sha256Context &ctx);
void Sha256Update(Sha256Context &ctx, const void *data, UINTN size);
void Sha256Final(Sha256Context &ctx, UINT8 digest[kSha256DigestSize]);

void Sha384Init(Sha512Context &ctx);
void Sha512Init(Sha512Context &ctx);
void Sha512Update(Sha512Context &ctx, const void *data, UINTN size);
// Writes ctx.DigestSize bytes: 48 after Sha384Init, 64 after Sha512Init.
void Sha512Final(Sha512Context &ctx, UINT8 *digest);

enum class Algorithm : UINT8 { Sha1, Sha256, Sha384, Sha512 };

constexpr UINTN DigestSize(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::Sha1:
      return kSha1DigestSize;
    case Algorithm::Sha256:
      return kSha256DigestSize;
    case Algorithm::Sha384:
      return kSha384DigestSize;
    case Algorithm::Sha512:
      return kSha512DigestSize;
  }
  return 0;
}

// One context for any of the four, for callers that pick the algorithm at
// run time.
struct AnyContext {
  Algorithm Kind;
  union {
    Sha1Context Sha1;
    Sha256Context Sha256;
    Sha512Context Sha512;
  };
};

void Init(AnyContext &ctx, Algorithm algorithm);
void Update(AnyContext &ctx, const void *data, UINTN size);
// Writes DigestSize(ctx.Kind) bytes.
void Final(AnyContext &ctx, UINT8 *digest);

}  // namespace common::hash
