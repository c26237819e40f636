// The FIPS 180-4 hash functions. Whole blocks are compressed straight from the
// caller's buffer; only a partial block is copied into the context.
#include "common/hash/sha.h"

#include "common/memory_ops.h"

namespace common::hash {
namespace {

// The rotate helpers need n from 1 to one less than the word width: with n = 0 the second shift
// would equal the full width, which is undefined.
constexpr UINT32 Rotr32(UINT32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }
constexpr UINT32 Rotl32(UINT32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }
constexpr UINT64 Rotr64(UINT64 x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// Reads byte by byte, so p needs no alignment and the result doesn't depend on the machine's byte
// order. The casts come before the shifts because p[0] << 24 on a promoted signed int could reach
// the sign bit.
inline UINT32 LoadBe32(const UINT8 *p) {
  return (static_cast<UINT32>(p[0]) << 24) | (static_cast<UINT32>(p[1]) << 16) | (static_cast<UINT32>(p[2]) << 8) |
         static_cast<UINT32>(p[3]);
}
inline UINT64 LoadBe64(const UINT8 *p) { return (static_cast<UINT64>(LoadBe32(p)) << 32) | LoadBe32(p + 4); }
inline void StoreBe32(UINT8 *p, UINT32 v) {
  p[0] = static_cast<UINT8>(v >> 24);
  p[1] = static_cast<UINT8>(v >> 16);
  p[2] = static_cast<UINT8>(v >> 8);
  p[3] = static_cast<UINT8>(v);
}
inline void StoreBe64(UINT8 *p, UINT64 v) {
  StoreBe32(p, static_cast<UINT32>(v >> 32));
  StoreBe32(p + 4, static_cast<UINT32>(v));
}

// Feeds data into a block-buffered context: tops up a partial block, then
// compresses whole blocks in place, then keeps the tail. Compress(state,
// blocks, count) handles count consecutive blocks.
template <UINTN BlockSize, typename State, typename CompressFn>
void Absorb(State *state, UINT8 *block, UINTN &filled, const UINT8 *in, UINTN size, CompressFn compress) {
  // Between calls filled stays below BlockSize, so take is at least 1 here. Example with 64-byte
  // blocks, filled = 60 and size = 100: 4 bytes complete the stored block, 64 are compressed from
  // the caller's buffer, and the last 32 are kept with filled = 32.
  if (filled != 0) {
    UINTN take = BlockSize - filled;
    if (take > size) take = size;
    CopyBytes(block + filled, in, take);
    filled += take;
    in += take;
    size -= take;
    // The input ran out before the block was complete; compressing now would hash stale bytes
    // behind the data.
    if (filled < BlockSize) return;
    compress(state, block, 1);
    filled = 0;
  }
  if (size >= BlockSize) {
    UINTN blocks = size / BlockSize;
    compress(state, in, blocks);
    in += blocks * BlockSize;
    size -= blocks * BlockSize;
  }
  // The tail is shorter than a block and goes to the start of block, which is free because filled
  // is 0 whenever this point is reached.
  if (size != 0) {
    CopyBytes(block, in, size);
    filled = size;
  }
}

// ---------------------------------------------------------------- SHA-1

void Sha1Compress(UINT32 *state, const UINT8 *data, UINTN blocks) {
  // Each pass folds one 64-byte block into state, so the result of one block is the starting value
  // of the next. With blocks = 0 state is left alone.
  for (; blocks != 0; --blocks, data += 64) {
    UINT32 w[80];
    for (UINTN t = 0; t < 16; ++t) w[t] = LoadBe32(data + 4 * t);
    // Expands the 16 message words to 80. Each new word depends on words 3 to 16 places back, so
    // the loop must run upwards.
    for (int t = 16; t < 80; ++t) w[t] = Rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    UINT32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Four loops of twenty rounds, one per round function, keep the loop
    // bodies free of branches.
    auto step = [&](UINT32 f, UINT32 k, UINT32 wt) {
      // temp has to be computed before the moves below, since it needs the old a and e, and each
      // move reads a variable before the next one overwrites it.
      UINT32 temp = Rotl32(a, 5) + f + e + k + wt;
      e = d;
      d = c;
      c = Rotl32(b, 30);
      b = a;
      a = temp;
    };
    // Bitwise choice without a branch: where b has a 1 the result takes the bit of c, elsewhere
    // that of d. For b = 1, c = 0, d = 1 it gives 1 ^ (1 & 1) = 0, the bit of c.
    for (int t = 0; t < 20; ++t) step(d ^ (b & (c ^ d)), 0x5A827999, w[t]);
    for (int t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ED9EBA1, w[t]);
    // Bitwise majority: a result bit is 1 when at least two of b, c and d have it set. For b = 1,
    // c = 0, d = 1 it gives 0 | (1 & 1) = 1.
    for (int t = 40; t < 60; ++t) step((b & c) | (d & (b | c)), 0x8F1BBCDC, w[t]);
    for (int t = 60; t < 80; ++t) step(b ^ c ^ d, 0xCA62C1D6, w[t]);
    // Adds the block's result to the previous state instead of replacing it; the additions wrap
    // modulo 2^32, as the algorithm requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

// ---------------------------------------------------------------- SHA-256

constexpr UINT32 kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// One round with the working variables renamed instead of shifted: the
// caller rotates the roles a..h, so only d and h are written.
[[gnu::always_inline]] inline void Sha256Round(UINT32 a, UINT32 b, UINT32 c, UINT32 &d, UINT32 e, UINT32 f, UINT32 g,
                                               UINT32 &h, UINT32 kw) {
  // kw is the round constant already added to the schedule word. The old h goes into t1 here, so h
  // may be overwritten at the end of the round.
  UINT32 t1 = h + (Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25)) + (g ^ (e & (f ^ g))) + kw;
  UINT32 t2 = (Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22)) + ((a & b) | (c & (a | b)));
  d += t1;
  h = t1 + t2;
}

void Sha256Compress(UINT32 *state, const UINT8 *data, UINTN blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    UINT32 w[64];
    for (UINTN t = 0; t < 16; ++t) w[t] = LoadBe32(data + 4 * t);
    // Expands 16 words to 64. The last term of s0 and s1 is a plain shift, not a rotation, so the
    // bits shifted out are dropped.
    for (int t = 16; t < 64; ++t) {
      UINT32 s0 = Rotr32(w[t - 15], 7) ^ Rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
      UINT32 s1 = Rotr32(w[t - 2], 17) ^ Rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    UINT32 a = state[0], b = state[1], c = state[2], d = state[3];
    UINT32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i += 8) {
      // Each call passes the variables one place further round. The first writes its new values to
      // d and h; the second passes h as its a and g as its h, so it writes c and g. After eight
      // calls every name is back in its first role, which is why the loop steps by 8 and the order
      // of arguments must not change.
      Sha256Round(a, b, c, d, e, f, g, h, kSha256K[i + 0] + w[i + 0]);
      Sha256Round(h, a, b, c, d, e, f, g, kSha256K[i + 1] + w[i + 1]);
      Sha256Round(g, h, a, b, c, d, e, f, kSha256K[i + 2] + w[i + 2]);
      Sha256Round(f, g, h, a, b, c, d, e, kSha256K[i + 3] + w[i + 3]);
      Sha256Round(e, f, g, h, a, b, c, d, kSha256K[i + 4] + w[i + 4]);
      Sha256Round(d, e, f, g, h, a, b, c, kSha256K[i + 5] + w[i + 5]);
      Sha256Round(c, d, e, f, g, h, a, b, kSha256K[i + 6] + w[i + 6]);
      Sha256Round(b, c, d, e, f, g, h, a, kSha256K[i + 7] + w[i + 7]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// ---------------------------------------------------------------- SHA-512

constexpr UINT64 kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// Same structure as the SHA-256 compression, but with 64-bit words, 128-byte blocks, 80 rounds and
// other rotation counts. SHA-384 uses it too.
void Sha512Compress(UINT64 *state, const UINT8 *data, UINTN blocks) {
  for (; blocks != 0; --blocks, data += 128) {
    UINT64 w[80];
    for (UINTN t = 0; t < 16; ++t) w[t] = LoadBe64(data + 8 * t);
    for (int t = 16; t < 80; ++t) {
      UINT64 s0 = Rotr64(w[t - 15], 1) ^ Rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
      UINT64 s1 = Rotr64(w[t - 2], 19) ^ Rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    UINT64 a = state[0], b = state[1], c = state[2], d = state[3];
    UINT64 e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 80; ++t) {
      // Unlike the SHA-256 rounds, this loop really moves the variables. t1 and t2 are taken from
      // the old values first, and the moves then run from h down to a, so each value is read
      // before it is replaced.
      UINT64 t1 = h + (Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41)) + (g ^ (e & (f ^ g))) + kSha512K[t] + w[t];
      UINT64 t2 = (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + ((a & b) | (c & (a | b)));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// Appends the 0x80 marker, zero fill and the big-endian bit length that end
// every message of a 64-byte-block hash.
template <typename State, typename CompressFn>
void Pad64(State *state, UINT8 *block, UINTN filled, UINT64 totalBytes, CompressFn compress) {
  // Needs filled below 64, which Absorb leaves behind, so there is room for the marker even in the
  // fullest case.
  block[filled++] = 0x80;
  // The length needs the last 8 bytes of a block. With 55 bytes stored the marker makes 56 and the
  // length still fits; with 56 stored it makes 57, so this block is zero-filled and compressed and
  // the length goes into a second one.
  if (filled > 56) {
    ZeroBytes(block + filled, 64 - filled);
    compress(state, block, 1);
    filled = 0;
  }
  // filled is at most 56 here, so the subtraction can't wrap; at exactly 56 nothing is cleared.
  ZeroBytes(block + filled, 56 - filled);
  // Turns bytes into bits: a 3-byte message stores 24. The shift keeps the length modulo 2^64.
  StoreBe64(block + 56, totalBytes << 3);
  compress(state, block, 1);
}

}  // namespace

// Must run before the first update, and again before a context is reused after its final step.
// Block needs no clearing, because only its first Filled bytes are ever taken as data.
void Sha1Init(Sha1Context &ctx) {
  ctx.State[0] = 0x67452301;
  ctx.State[1] = 0xEFCDAB89;
  ctx.State[2] = 0x98BADCFE;
  ctx.State[3] = 0x10325476;
  ctx.State[4] = 0xC3D2E1F0;
  ctx.TotalBytes = 0;
  ctx.Filled = 0;
}

void Sha1Update(Sha1Context &ctx, const void *data, UINTN size) {
  // Counts all bytes, including those still waiting in Block, because the padding encodes the
  // length of the whole message.
  ctx.TotalBytes += size;
  Absorb<64>(ctx.State, ctx.Block, ctx.Filled, static_cast<const UINT8 *>(data), size, Sha1Compress);
}

void Sha1Final(Sha1Context &ctx, UINT8 digest[kSha1DigestSize]) {
  // Padding works on a copy of Filled but changes State and Block, so the context can't continue
  // the message afterwards.
  Pad64(ctx.State, ctx.Block, ctx.Filled, ctx.TotalBytes, Sha1Compress);
  for (UINTN i = 0; i < 5; ++i) StoreBe32(digest + 4 * i, ctx.State[i]);
}

void Sha256Init(Sha256Context &ctx) {
  constexpr UINT32 kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (int i = 0; i < 8; ++i) ctx.State[i] = kInit[i];
  ctx.TotalBytes = 0;
  ctx.Filled = 0;
}

void Sha256Update(Sha256Context &ctx, const void *data, UINTN size) {
  ctx.TotalBytes += size;
  Absorb<64>(ctx.State, ctx.Block, ctx.Filled, static_cast<const UINT8 *>(data), size, Sha256Compress);
}

void Sha256Final(Sha256Context &ctx, UINT8 digest[kSha256DigestSize]) {
  Pad64(ctx.State, ctx.Block, ctx.Filled, ctx.TotalBytes, Sha256Compress);
  // Writes the state words most significant byte first, as the standard defines the digest,
  // whatever the machine's byte order.
  for (UINTN i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, ctx.State[i]);
}

void Sha384Init(Sha512Context &ctx) {
  constexpr UINT64 kInit[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                               0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
  for (int i = 0; i < 8; ++i) ctx.State[i] = kInit[i];
  ctx.TotalBytesLow = ctx.TotalBytesHigh = 0;
  ctx.Filled = 0;
  // Besides the starting values, this size is all that sets SHA-384 apart here; the final step
  // uses it to cut the digest short.
  ctx.DigestSize = kSha384DigestSize;
}

void Sha512Init(Sha512Context &ctx) {
  constexpr UINT64 kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                               0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  for (int i = 0; i < 8; ++i) ctx.State[i] = kInit[i];
  ctx.TotalBytesLow = ctx.TotalBytesHigh = 0;
  ctx.Filled = 0;
  ctx.DigestSize = kSha512DigestSize;
}

void Sha512Update(Sha512Context &ctx, const void *data, UINTN size) {
  UINT64 before = ctx.TotalBytesLow;
  ctx.TotalBytesLow += size;
  // Unsigned addition wraps, so a sum smaller than the old value means a carry. From 2^64 - 1,
  // adding 2 gives 1, and the high word goes up by one.
  if (ctx.TotalBytesLow < before) ++ctx.TotalBytesHigh;
  Absorb<128>(ctx.State, ctx.Block, ctx.Filled, static_cast<const UINT8 *>(data), size, Sha512Compress);
}

void Sha512Final(Sha512Context &ctx, UINT8 *digest) {
  UINTN filled = ctx.Filled;
  ctx.Block[filled++] = 0x80;
  // The length field is 16 bytes here, so data and marker may take at most 112. With 111 bytes
  // stored one block is enough; with 112 the marker makes 113 and a second block is needed.
  if (filled > 112) {
    ZeroBytes(ctx.Block + filled, 128 - filled);
    Sha512Compress(ctx.State, ctx.Block, 1);
    filled = 0;
  }
  ZeroBytes(ctx.Block + filled, 112 - filled);
  // The 128-bit message length in bits.
  StoreBe64(ctx.Block + 112, (ctx.TotalBytesHigh << 3) | (ctx.TotalBytesLow >> 61));
  // The three bits this shift pushes out are the ones the line above puts into the high word. For
  // 2^61 bytes the low word is 0 and the high word is 1.
  StoreBe64(ctx.Block + 120, ctx.TotalBytesLow << 3);
  Sha512Compress(ctx.State, ctx.Block, 1);
  // The whole state is written here first, so a SHA-384 caller's 48-byte buffer never receives the
  // full 64 bytes.
  UINT8 full[kSha512DigestSize];
  for (UINTN i = 0; i < 8; ++i) StoreBe64(full + 8 * i, ctx.State[i]);
  CopyBytes(digest, full, ctx.DigestSize);
}

void Init(AnyContext &ctx, Algorithm algorithm) {
  // Records the choice that later updates and the final step switch on, so this must come first
  // for every message.
  ctx.Kind = algorithm;
  switch (algorithm) {
    case Algorithm::Sha1:
      Sha1Init(ctx.Sha1);
      break;
    case Algorithm::Sha256:
      Sha256Init(ctx.Sha256);
      break;
    case Algorithm::Sha384:
      // SHA-384 lives in the Sha512 member, and the update and final switches below send both
      // kinds there.
      Sha384Init(ctx.Sha512);
      break;
    case Algorithm::Sha512:
      Sha512Init(ctx.Sha512);
      break;
  }
}

void Update(AnyContext &ctx, const void *data, UINTN size) {
  switch (ctx.Kind) {
    case Algorithm::Sha1:
      Sha1Update(ctx.Sha1, data, size);
      break;
    case Algorithm::Sha256:
      Sha256Update(ctx.Sha256, data, size);
      break;
    case Algorithm::Sha384:
    case Algorithm::Sha512:
      Sha512Update(ctx.Sha512, data, size);
      break;
  }
}

// digest must have room for the chosen algorithm's result: 20 bytes for SHA-1, 32 for SHA-256, 48
// for SHA-384 and 64 for SHA-512. No size is passed in, so nothing here can check it.
void Final(AnyContext &ctx, UINT8 *digest) {
  switch (ctx.Kind) {
    case Algorithm::Sha1:
      Sha1Final(ctx.Sha1, digest);
      break;
    case Algorithm::Sha256:
      Sha256Final(ctx.Sha256, digest);
      break;
    case Algorithm::Sha384:
    case Algorithm::Sha512:
      Sha512Final(ctx.Sha512, digest);
      break;
  }
}

}  // namespace common::hash
