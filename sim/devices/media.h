// What sits in a simulated drive: the bytes, the block size, whether the
// medium can be removed or is absent, and the identity the drive reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // From this boot on the drive holds another disk with the same contents
  // and this serial number (exchanged between two boots).
  std::optional<unsigned> exchangedFromBoot = std::nullopt;
  std::string exchangedSerial = {};
  // What the medium holds from a boot on (a built disk whose files were
  // removed), in boot order; before the first, `backing`.
  std::vector<std::pair<unsigned, storage::DiskBackingPtr>> laterContents = {};
};

}  // namespace sim::devices
