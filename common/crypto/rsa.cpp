/*
 * Verifies a signature by raising it to the public exponent and comparing the outcome with a block
 * built from the digest. RsaVerify runs RsaKeyAcceptable first; the later steps rely on its
 * bounds, since the stack buffers hold kMaxModulusBits and no more.
 */
#include "common/crypto/rsa.h"

#include "common/crypto/bignum.h"
#include "common/memory_ops.h"

namespace common::crypto {
namespace {

// The first byte must not be zero, or the loop would never end; RsaKeyAcceptable tests that before
// calling. 256 bytes starting with 0x80 give 2048 bits, starting with 0x01 they give 2041.
UINTN BitLength(Bytes magnitude) {
  if (magnitude.Size == 0) return 0;
  UINTN bits = magnitude.Size * 8;
  for (UINT8 top = magnitude.Data[0]; (top & 0x80) == 0; top = static_cast<UINT8>(top << 1)) --bits;
  return bits;
}

// Fewest FF bytes of the padding (PKCS#1: the padding string is at least
// eight bytes).
constexpr UINTN kMinPadding = 8;

}  // namespace

bool RsaKeyAcceptable(const RsaKey &key) {
  const Bytes &n = key.Modulus, &e = key.Exponent;
  if (n.Size == 0 || n.Data[0] == 0 || e.Size == 0 || e.Data[0] == 0) return false;
  UINTN bits = BitLength(n);
  if (bits < kMinModulusBits || bits > kMaxModulusBits || (n.Data[n.Size - 1] & 1) == 0) return false;
  if ((e.Data[e.Size - 1] & 1) == 0) return false;
  if (e.Size == 1 && e.Data[0] < 3) return false;
  return LessThan(e.Data, e.Size, n.Data, n.Size);
}

bool RsaVerify(const RsaKey &key, const DigestAlgorithm &algorithm, const UINT8 *digest, Bytes signature) {
  if (!RsaKeyAcceptable(key)) return false;
  const UINTN k = key.Modulus.Size;
  if (signature.Size != k || !LessThan(signature.Data, k, key.Modulus.Data, k)) return false;
  const UINTN t = algorithm.Prefix.Size + algorithm.Size;
  if (k < t + 3 + kMinPadding) return false;

  Montgomery m;
  if (!MontgomerySetup(m, key.Modulus.Data, k)) return false;
  UINT8 decrypted[kMaxModulusBits / 8];
  ModExp(m, signature.Data, key.Exponent.Data, key.Exponent.Size, decrypted, k);

  UINT8 expected[kMaxModulusBits / 8];
  expected[0] = 0x00;
  expected[1] = 0x01;
  // With k = 256 and t = 51, bytes 2 to 203 become FF, byte 204 is the zero separator and bytes
  // 205 to 255 take prefix and digest.
  FillBytes(expected + 2, 0xFF, k - t - 3);
  expected[k - t - 1] = 0x00;
  CopyBytes(expected + k - t, algorithm.Prefix.Data, algorithm.Prefix.Size);
  CopyBytes(expected + k - algorithm.Size, digest, algorithm.Size);
  return CompareBytes(decrypted, expected, k) == 0;
}

}  // namespace common::crypto
