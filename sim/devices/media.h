// What sits in a simulated drive: the bytes, the block size, whether the
// medium can be removed or is absent, and the identity the drive reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/storage/disk_backing.h"

namespace sim::devices {

struct Media {
  storage::DiskBackingPtr backing;  // nullptr: drive with no medium inserted
  uint32_t blockSize = 512;
  bool removable = false;
  std::string serial = "SIM0000000000001";
  std::string model = "Simulated Disk";
  // From this boot of the machine on the medium is gone (a stick pulled, a
  // disc taken out between two boots): the drive is empty, a USB device is
  // no longer attached.
  std::optional<unsigned> removedFromBoot = std::nullopt;
};

}  // namespace sim::devices
