// Fixed-size unsigned integers for RSA public-key operations, 2048 to 4096
// bits, in Montgomery form. No allocation: every number is a 64-limb array
// the caller (usually the stack) holds.
#pragma once

#include "uefi/base.h"

namespace common::crypto {

inline constexpr UINTN kMaxModulusBits = 4096;
inline constexpr UINTN kMaxLimbs = kMaxModulusBits / 64;

struct Montgomery {
  UINT64 N[kMaxLimbs];
  UINT64 R2[kMaxLimbs];  // R^2 mod N, R = 2^(64 * Limbs)
  UINT64 NInv;           // -N^-1 mod 2^64
  UINTN Limbs;
};

// Sets up Modulus (big-endian magnitude, odd, at most 4096 bits).
bool MontgomerySetup(Montgomery &m, const UINT8 *modulus, UINTN size);

// Out = Base^Exponent mod N, all big-endian; Base and Out are exactly
// Size bytes (the modulus length in bytes), Base below N.
void ModExp(const Montgomery &m, const UINT8 *base, const UINT8 *exponent, UINTN exponentSize, UINT8 *out, UINTN size);

// Big-endian magnitudes without leading zeros assumed: A < B.
bool LessThan(const UINT8 *a, UINTN aSize, const UINT8 *b, UINTN bSize);

}  // namespace common::crypto
