/*
 * Builds each capsule as one contiguous block, header then payload, hands it to the platform to
 * keep, and describes the kept copy in a HOB.
 */
#include "sim/components/capsule_images.h"

#include <cstring>

#include "sim/platform.h"
#include "uefi/capsule.h"

namespace sim::components {

std::vector<uint8_t> CapsuleImage(const CapsuleSpec &spec) {
  EFI_CAPSULE_HEADER header{};
  header.CapsuleGuid = spec.guid;
  header.HeaderSize = sizeof(header);
  header.Flags = spec.flags;
  header.CapsuleImageSize = static_cast<UINT32>(sizeof(header) + spec.payload.size());
  std::vector<uint8_t> image(sizeof(header));
  std::memcpy(image.data(), &header, sizeof(header));
  image.insert(image.end(), spec.payload.begin(), spec.payload.end());
  return image;
}

std::vector<const void *> AddCapsuleHobs(Platform &platform, HobBuilder &hobs,
                                         const std::vector<CapsuleSpec> &capsules) {
  std::vector<const void *> addresses;
  for (const CapsuleSpec &spec : capsules) {
    std::vector<uint8_t> image = CapsuleImage(spec);
    // Read before the move below takes the image's contents. hobLength changes what the HOB
    // reports, not the image: a 100-byte payload makes a 128-byte image, and with hobLength 64 the
    // HOB says 64.
    const uint64_t length = spec.hobLength.value_or(image.size());
    const void *at = platform.Keep(std::move(image));
    hobs.Capsule(reinterpret_cast<uintptr_t>(at), length);
    addresses.push_back(at);
  }
  return addresses;
}

}  // namespace sim::components
