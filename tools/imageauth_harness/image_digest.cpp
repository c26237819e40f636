#include "image_digest.h"

#include <cstdlib>

#include "imageauth/image_policy.h"
#include "sim/crypto/signature_service.h"

namespace imageauth_harness {

namespace {

EFI_STATUS EFIAPI HostAllocatePool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = std::malloc(size == 0 ? 1 : size);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI HostFreePool(void *buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES *PoolOnlyBootServices() {
  static EFI_BOOT_SERVICES table = [] {
    EFI_BOOT_SERVICES t{};
    t.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    t.AllocatePool = HostAllocatePool;
    t.FreePool = HostFreePool;
    return t;
  }();
  return &table;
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
  static sim::SignatureService service;
  imageauth::ResetDriverState();
  imageauth::DriverState &state = imageauth::State();
  state.BootServices = bootServices != nullptr ? bootServices : PoolOnlyBootServices();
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
  imageauth::ResetDriverState();
  return result;
}

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(Digits[b >> 4]);
    text.push_back(Digits[b & 0xF]);
  }
  return text;
}

}  // namespace imageauth_harness
