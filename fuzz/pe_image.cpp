// Arbitrary bytes as a file image: header validation and Authenticode
// hashing must never read outside the buffer, and a failed hash must leave
// no digest behind.
#include <cstdint>
#include <vector>

#include "imageauth/image_policy.h"
#include "tools/imageauth_harness/image_digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size heap copy, so that any read past the end is caught.
  std::vector<uint8_t> file(data, data + size);
  imageauth_harness::PrepareImageHashing(file);
  imageauth::ImageFacts facts{};
  (void)imageauth::ValidateImageHeaders(imageauth::ImageReadFromBuffer, file.data(), &facts);
  // Hashing checks its own bounds: run it whatever validation said, with an
  // algorithm index (out of range included) taken from the input.
  UINTN algorithm = size != 0 ? data[size - 1] % (imageauth::HASH_ALG_COUNT + 1) : imageauth::HASH_ALG_SHA256;
  BOOLEAN hashed = imageauth::HashImage(algorithm);
  const imageauth::DigestRecord &digest = imageauth::State().CurrentDigest;
  if (!hashed && (digest.Size != 0 || digest.AlgorithmIndex != imageauth::HASH_ALG_NONE)) __builtin_trap();
  if (hashed && digest.Size != imageauth::HashDigestSize(algorithm)) __builtin_trap();
  imageauth::ResetDriverState();
  return 0;
}
