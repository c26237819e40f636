// Update capsules as the previous phase hands them to DXE: each image (an
// EFI_CAPSULE_HEADER and its payload) in memory, and one capsule HOB naming
// its address and length, in the order given.
//
//   std::vector<sim::components::CapsuleSpec> capsules = {{guid, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, payload}};
//   sim::HobBuilder hobs(BOOT_ON_FLASH_UPDATE);
//   sim::components::AddCapsuleHobs(p, hobs, capsules);   // images live for this boot
//   p.SetHobList(hobs.Build());
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/hob/hob_builder.h"
#include "uefi/uefi.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct CapsuleSpec {
  EFI_GUID guid{};
  uint32_t flags = 0;
  std::vector<uint8_t> payload;
  // The length the HOB reports; default: the whole image.
  std::optional<uint64_t> hobLength;
};

// Header (HeaderSize 28, CapsuleImageSize header plus payload) and payload.
std::vector<uint8_t> CapsuleImage(const CapsuleSpec &spec);

// Keeps every image in memory for this boot and adds its capsule HOB;
// returns the images' addresses in order.
std::vector<const void *> AddCapsuleHobs(Platform &platform, HobBuilder &hobs,
                                         const std::vector<CapsuleSpec> &capsules);

}  // namespace sim::components
