// El Torito boot catalog of a CD/DVD image (2048-byte sectors).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/storage/disk_backing.h"

namespace sim::storage {

inline constexpr uint32_t kCdSectorSize = 2048;
inline constexpr uint8_t kElToritoPlatformEfi = 0xEF;

struct ElToritoImage {
  uint32_t bootEntry = 0;  // 0 is the initial/default entry, then section entries in order
  uint8_t platformId = 0;
  uint8_t mediaType = 0;       // 0 no emulation, 1-3 floppy, 4 hard disk
  uint64_t startSector = 0;    // in 2048-byte sectors
  uint64_t sizeInSectors = 0;  // in 2048-byte sectors
};

// Bootable entries of the catalog; empty when there is none or the catalog
// is not valid.
std::vector<ElToritoImage> ReadElTorito(const DiskBacking &disk);

// A CD image whose El Torito catalog has one EFI entry pointing at the FAT
// image (2048-byte sectors) placed at imageSector, as optical install media
// carry it.
std::vector<uint8_t> BuildEfiCdImage(const std::vector<uint8_t> &fat, uint32_t imageSector);

}  // namespace sim::storage
