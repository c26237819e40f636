// Montgomery multiplication in the coarsely integrated operand scanning
// form. Public-key work only: nothing here needs to run in constant time.
#include "common/crypto/bignum.h"

#include "common/memory_ops.h"

namespace common::crypto {
namespace {

using Wide = unsigned __int128;

void FromBigEndian(UINT64 *limbs, UINTN count, const UINT8 *bytes, UINTN size) {
  ZeroBytes(limbs, count * sizeof(UINT64));
  for (UINTN i = 0; i < size; ++i) {
    UINTN bit = (size - 1 - i) * 8;
    limbs[bit / 64] |= static_cast<UINT64>(bytes[i]) << (bit % 64);
  }
}

void ToBigEndian(UINT8 *bytes, UINTN size, const UINT64 *limbs) {
  for (UINTN i = 0; i < size; ++i) {
    UINTN bit = (size - 1 - i) * 8;
    bytes[i] = static_cast<UINT8>(limbs[bit / 64] >> (bit % 64));
  }
}

// A >= B over Count limbs.
bool NotBelow(const UINT64 *a, const UINT64 *b, UINTN count) {
  for (UINTN i = count; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

void Subtract(UINT64 *a, const UINT64 *b, UINTN count) {
  UINT64 borrow = 0;
  for (UINTN i = 0; i < count; ++i) {
    UINT64 bi = b[i] + borrow;
    UINT64 carryIn = bi < borrow ? 1 : 0;
    UINT64 result = a[i] - bi;
    borrow = (a[i] < bi ? 1 : 0) | carryIn;
    a[i] = result;
  }
}

// R = A * B * 2^(-64k) mod N, with A, B < N.
void MontMul(const Montgomery &m, UINT64 *r, const UINT64 *a, const UINT64 *b) {
  const UINTN k = m.Limbs;
  UINT64 t[kMaxLimbs + 2];
  ZeroBytes(t, (k + 2) * sizeof(UINT64));
  for (UINTN i = 0; i < k; ++i) {
    UINT64 carry = 0;
    const UINT64 bi = b[i];
    for (UINTN j = 0; j < k; ++j) {
      Wide s = static_cast<Wide>(a[j]) * bi + t[j] + carry;
      t[j] = static_cast<UINT64>(s);
      carry = static_cast<UINT64>(s >> 64);
    }
    Wide s = static_cast<Wide>(t[k]) + carry;
    t[k] = static_cast<UINT64>(s);
    t[k + 1] = static_cast<UINT64>(s >> 64);

    const UINT64 u = t[0] * m.NInv;
    Wide first = static_cast<Wide>(u) * m.N[0] + t[0];
    carry = static_cast<UINT64>(first >> 64);
    for (UINTN j = 1; j < k; ++j) {
      Wide v = static_cast<Wide>(u) * m.N[j] + t[j] + carry;
      t[j - 1] = static_cast<UINT64>(v);
      carry = static_cast<UINT64>(v >> 64);
    }
    Wide top = static_cast<Wide>(t[k]) + carry;
    t[k - 1] = static_cast<UINT64>(top);
    t[k] = t[k + 1] + static_cast<UINT64>(top >> 64);
  }
  if (t[k] != 0 || NotBelow(t, m.N, k)) Subtract(t, m.N, k);
  CopyBytes(r, t, k * sizeof(UINT64));
}

// R = A^2 * 2^(-64k) mod N, A < N: each cross product once, doubled, then
// the squares and one Montgomery reduction of the double-length result.
void MontSqr(const Montgomery &m, UINT64 *r, const UINT64 *a) {
  const UINTN k = m.Limbs;
  UINT64 t[2 * kMaxLimbs + 1];
  ZeroBytes(t, (2 * k + 1) * sizeof(UINT64));
  for (UINTN i = 0; i < k; ++i) {
    UINT64 carry = 0;
    for (UINTN j = i + 1; j < k; ++j) {
      Wide p = static_cast<Wide>(a[i]) * a[j] + t[i + j] + carry;
      t[i + j] = static_cast<UINT64>(p);
      carry = static_cast<UINT64>(p >> 64);
    }
    t[i + k] = carry;
  }
  UINT64 top = 0;
  for (UINTN i = 0; i < 2 * k; ++i) {
    UINT64 next = t[i] >> 63;
    t[i] = (t[i] << 1) | top;
    top = next;
  }
  t[2 * k] = top;
  Wide carry = 0;
  for (UINTN i = 0; i < k; ++i) {
    Wide p = static_cast<Wide>(a[i]) * a[i];
    Wide low = static_cast<Wide>(t[2 * i]) + static_cast<UINT64>(p) + carry;
    t[2 * i] = static_cast<UINT64>(low);
    Wide high = static_cast<Wide>(t[2 * i + 1]) + static_cast<UINT64>(p >> 64) + (low >> 64);
    t[2 * i + 1] = static_cast<UINT64>(high);
    carry = high >> 64;
  }
  t[2 * k] += static_cast<UINT64>(carry);
  for (UINTN i = 0; i < k; ++i) {
    const UINT64 u = t[i] * m.NInv;
    UINT64 c = 0;
    for (UINTN j = 0; j < k; ++j) {
      Wide v = static_cast<Wide>(u) * m.N[j] + t[i + j] + c;
      t[i + j] = static_cast<UINT64>(v);
      c = static_cast<UINT64>(v >> 64);
    }
    for (UINTN at = i + k; c != 0 && at <= 2 * k; ++at) {
      Wide v = static_cast<Wide>(t[at]) + c;
      t[at] = static_cast<UINT64>(v);
      c = static_cast<UINT64>(v >> 64);
    }
  }
  if (t[2 * k] != 0 || NotBelow(t + k, m.N, k)) Subtract(t + k, m.N, k);
  CopyBytes(r, t + k, k * sizeof(UINT64));
}

// X = 2X mod N, X < N.
void DoubleMod(const Montgomery &m, UINT64 *x) {
  UINT64 carry = 0;
  for (UINTN i = 0; i < m.Limbs; ++i) {
    UINT64 next = x[i] >> 63;
    x[i] = (x[i] << 1) | carry;
    carry = next;
  }
  if (carry != 0 || NotBelow(x, m.N, m.Limbs)) Subtract(x, m.N, m.Limbs);
}

}  // namespace

bool LessThan(const UINT8 *a, UINTN aSize, const UINT8 *b, UINTN bSize) {
  if (aSize != bSize) return aSize < bSize;
  for (UINTN i = 0; i < aSize; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

bool MontgomerySetup(Montgomery &m, const UINT8 *modulus, UINTN size) {
  while (size > 0 && modulus[0] == 0) {
    ++modulus;
    --size;
  }
  if (size == 0 || size * 8 > kMaxModulusBits || (modulus[size - 1] & 1) == 0) return false;
  m.Limbs = (size + 7) / 8;
  FromBigEndian(m.N, m.Limbs, modulus, size);

  // Newton's iteration doubles the correct low bits each round; N0 is its
  // own inverse modulo 8.
  UINT64 inverse = m.N[0];
  for (int i = 0; i < 5; ++i) inverse *= 2 - m.N[0] * inverse;
  m.NInv = 0 - inverse;

  // R^2 mod N: double 2^(bits-1) up to 2^(64k + j), the Montgomery form of
  // 2^j, then square it m times, where 64k = j * 2^m. A doubling costs about
  // a sixtieth of a squaring, so j is taken near 64 rather than as small as
  // it can be.
  UINTN bits = m.Limbs * 64;
  while ((m.N[(bits - 1) / 64] >> ((bits - 1) % 64) & 1) == 0) --bits;
  UINTN total = m.Limbs * 64;
  UINTN j = total, squarings = 0;
  while ((j & 1) == 0 && j / 2 >= 64) {
    j >>= 1;
    ++squarings;
  }
  UINT64 *x = m.R2;
  ZeroBytes(x, m.Limbs * sizeof(UINT64));
  x[(bits - 1) / 64] = static_cast<UINT64>(1) << ((bits - 1) % 64);
  for (UINTN i = bits - 1; i < total + j; ++i) DoubleMod(m, x);
  for (UINTN i = 0; i < squarings; ++i) MontSqr(m, x, x);
  return true;
}

void ModExp(const Montgomery &m, const UINT8 *base, const UINT8 *exponent, UINTN exponentSize, UINT8 *out, UINTN size) {
  UINT64 b[kMaxLimbs], acc[kMaxLimbs], one[kMaxLimbs];
  FromBigEndian(b, m.Limbs, base, size);
  MontMul(m, b, b, m.R2);
  CopyBytes(acc, b, m.Limbs * sizeof(UINT64));
  bool started = false;
  for (UINTN i = 0; i < exponentSize; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      bool set = (exponent[i] >> bit & 1) != 0;
      if (!started) {
        started = set;  // acc already holds the base for the top bit
        continue;
      }
      MontSqr(m, acc, acc);
      if (set) MontMul(m, acc, acc, b);
    }
  }
  ZeroBytes(one, m.Limbs * sizeof(UINT64));
  one[0] = 1;
  if (!started) {  // exponent zero: the caller never asks, but 1 is the answer
    CopyBytes(acc, m.R2, m.Limbs * sizeof(UINT64));
    MontMul(m, acc, acc, one);
  }
  MontMul(m, acc, acc, one);
  ToBigEndian(out, size, acc);
}

}  // namespace common::crypto
