// RSA PKCS#1 v1.5 signature verification with public keys of 2048 to 4096
// bits.
#pragma once

#include "common/crypto/algorithms.h"

namespace common::crypto {

struct RsaKey {
  Bytes Modulus;   // big-endian magnitude, no leading zero
  Bytes Exponent;  // big-endian magnitude, no leading zero
};

inline constexpr UINTN kMinModulusBits = 2048;

// The key sizes and shapes the policy accepts: modulus odd, 2048 to 4096
// bits; exponent odd, 3 <= e < n.
bool RsaKeyAcceptable(const RsaKey &key);

// Signature over a message whose digest with Algorithm is Digest. The
// whole expected encoding 00 01 FF.. 00 DigestInfo is built and compared,
// so nothing a lax parser of the decrypted block would let through passes.
bool RsaVerify(const RsaKey &key, const DigestAlgorithm &algorithm, const UINT8 *digest, Bytes signature);

}  // namespace common::crypto
