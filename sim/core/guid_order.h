// An order on GUIDs, so they can key the simulator's maps.
#pragma once

#include <cstring>

#include "uefi/uefi.h"

namespace sim {

struct GuidLess {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

}  // namespace sim
