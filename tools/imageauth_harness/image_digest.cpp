/*
 * Points imageauth's shared driver state at an image in memory, has the driver check the headers
 * and hash it, and copies the digest out. That state carries the boot services, the signature
 * service and the image from one step to the next, so two computations must not overlap. Rejected
 * headers stop the run before hashing, and either failure comes back as a reason text in place of
 * a digest.
 */
#include "image_digest.h"

#include "common/host/host_pool.h"
#include "imageauth/image_policy.h"
#include "sim/crypto/signature_service.h"

namespace imageauth_harness {

namespace {

common::host::HostPool &HashingPool() {
  static common::host::HostPool pool;
  return pool;
}

const char *ErrorReason(uint32_t code) {
  switch (code) {
    case imageauth::IMAGE_ERROR_READ:
      return "headers cannot be read (file too short or a field points outside it)";
    case imageauth::IMAGE_ERROR_UNSUPPORTED_FORMAT:
      return "not a supported PE32, PE32+ or TE image";
    case imageauth::IMAGE_ERROR_INCONSISTENT_HEADER:
      return "inconsistent image headers";
    default:
      return "image headers rejected";
  }
}

}  // namespace

void PrepareImageHashing(std::span<const uint8_t> file, EFI_BOOT_SERVICES *bootServices) {
  // Static because the driver state keeps the protocol pointer after this function returns.
  static sim::SignatureService service;
  imageauth::ResetDriverState();
  imageauth::DriverState &state = imageauth::State();
  state.Services.BootServices = bootServices != nullptr ? bootServices : HashingPool().Table();
  state.SignatureService = service.Protocol();
  imageauth::SetImageUnderVerification(file.data(), file.size());
}

ImageDigest ComputeImageDigest(std::span<const uint8_t> file, unsigned algorithmIndex,
                               EFI_BOOT_SERVICES *bootServices) {
  ImageDigest result;
  PrepareImageHashing(file, bootServices);
  imageauth::DriverState &state = imageauth::State();
  void *base = const_cast<uint8_t *>(file.data());
  imageauth::ImageFacts facts{};
  result.validation = imageauth::ValidateImageHeaders(imageauth::ImageReadFromBuffer, base, &facts);
  result.errorCode = facts.ErrorCode;
  if (EFI_ERROR(result.validation)) {
    result.reason = ErrorReason(facts.ErrorCode);
  } else if (!imageauth::HashImage(algorithmIndex)) {
    result.reason = facts.IsTe ? "TE image: it has no Authenticode digest"
                               : "image cannot be hashed (a section or the certificate table lies outside the file, or "
                                 "more than 27 regions)";
  } else {
    const imageauth::DigestRecord &digest = state.CurrentDigest;
    result.hashed = true;
    result.digest.assign(digest.Digest, digest.Digest + digest.Size);
  }
  // Has to come after the copy above: digest refers to the driver's own CurrentDigest, not to a
  // separate record. Resetting here also keeps the driver from holding on to a file buffer the
  // caller may free next.
  imageauth::ResetDriverState();
  return result;
}

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first, so 0xA5 becomes "a5".
    text.push_back(Digits[b >> 4]);
    text.push_back(Digits[b & 0xF]);
  }
  return text;
}

}  // namespace imageauth_harness
