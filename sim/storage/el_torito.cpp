/*
 * Lists the bootable images in a CD's El Torito catalog, and builds a minimal CD image holding one
 * EFI boot image. The reader goes from the boot record to the catalog sector, validates it, then
 * takes the default entry and the section entries after it. A medium without a valid record or
 * catalog gives an empty list rather than an error. The builder fills in the fields the reader
 * checks, so the two must stay in step.
 */
#include "sim/storage/el_torito.h"

#include <cstring>

#include "sim/storage/little_endian.h"

namespace sim::storage {
namespace {

constexpr uint64_t kBootRecordSector = 17;
constexpr uint8_t kBootable = 0x88;
constexpr uint8_t kMoreSections = 0x90;
constexpr uint8_t kFinalSection = 0x91;

// Emulated floppies have fixed sizes; a no-emulation image says its size in
// 512-byte units, and images that leave it at 0 or 1 (common for large EFI
// images) extend to the end of the medium.
uint64_t ImageBytes(uint8_t mediaType, uint16_t sectorCount, uint64_t start, uint64_t mediaSectors) {
  switch (mediaType & 0x0F) {
    case 1:
      return 1200 * 1024;
    case 2:
      return 1440 * 1024;
    case 3:
      return 2880 * 1024;
    case 0:
      if (sectorCount > 1) return static_cast<uint64_t>(sectorCount) * 512;
      [[fallthrough]];
    default:
      // Needs start below mediaSectors or the subtraction wraps; addEntry checks that before
      // calling.
      return (mediaSectors - start) * kCdSectorSize;
  }
}

}  // namespace

std::vector<ElToritoImage> ReadElTorito(const DiskBacking &disk) {
  std::vector<ElToritoImage> images;
  const uint64_t mediaSectors = disk.Size() / kCdSectorSize;
  uint8_t brvd[kCdSectorSize];
  if (mediaSectors <= kBootRecordSector || !disk.Read(kBootRecordSector * kCdSectorSize, brvd, sizeof brvd))
    return images;
  if (brvd[0] != 0 || std::memcmp(brvd + 1, "CD001", 5) != 0 || brvd[6] != 1 ||
      std::memcmp(brvd + 7, "EL TORITO SPECIFICATION", 23) != 0)
    return images;
  uint64_t catalogSector = Le32(brvd + 0x47);
  uint8_t cat[kCdSectorSize];
  if (catalogSector >= mediaSectors || !disk.Read(catalogSector * kCdSectorSize, cat, sizeof cat)) return images;
  // Validation entry: header id 1, key 55 AA, and the 16-bit words sum to 0.
  if (cat[0] != 1 || cat[30] != 0x55 || cat[31] != 0xAA) return images;
  uint16_t sum = 0;
  // The sum wraps at 16 bits, so a valid entry comes out as exactly 0.
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + Le16(cat + i));
  if (sum != 0) return images;

  auto addEntry = [&](const uint8_t *e, uint32_t index, uint8_t platform) {
    if (e[0] != kBootable) return;
    uint64_t start = Le32(e + 8);
    if (start == 0 || start >= mediaSectors) return;
    uint64_t bytes = ImageBytes(e[1], Le16(e + 6), start, mediaSectors);
    // Sizes are rounded up to whole CD sectors and then cut at the end of the medium. A count of 5
    // is 2560 bytes, hence 2 sectors; a 1440 KiB floppy takes 720.
    uint64_t sectors = (bytes + kCdSectorSize - 1) / kCdSectorSize;
    if (sectors > mediaSectors - start) sectors = mediaSectors - start;
    images.push_back({index, platform, e[1], start, sectors});
  };
  uint8_t platform = cat[1];
  addEntry(cat + 32, 0, platform);
  // Index 0 belongs to the default entry. Section entries are numbered even when addEntry drops
  // them, so an image's index reflects its place in the catalog.
  uint32_t index = 1;
  // Section headers and their entries follow, bounded by the catalog sector.
  for (size_t off = 64; off + 32 <= sizeof cat;) {
    uint8_t indicator = cat[off];
    if (indicator != kMoreSections && indicator != kFinalSection) break;
    platform = cat[off + 1];
    uint16_t count = Le16(cat + off + 2);
    off += 32;
    // The count comes from the medium, so the loop is also bounded by the sector buffer; entries
    // beyond the first catalog sector are not read.
    for (uint16_t k = 0; k < count && off + 32 <= sizeof cat; ++k, off += 32) {
      addEntry(cat + off, index++, platform);
      // Section entry extensions (0x44) carry no image of their own.
      while (off + 64 <= sizeof cat && cat[off + 32] == 0x44) off += 32;
    }
    if (indicator == kFinalSection) break;
  }
  return images;
}

// imageSector must lie above the catalog's sector 19, because the FAT image is copied last and
// would overwrite the boot structures. Ten zeroed sectors follow the image.
std::vector<uint8_t> BuildEfiCdImage(const std::vector<uint8_t> &fat, uint32_t imageSector) {
  constexpr uint32_t catalog = 19;
  std::vector<uint8_t> iso(static_cast<size_t>(imageSector) * kCdSectorSize + fat.size() + 10 * kCdSectorSize, 0);
  uint8_t *brvd = iso.data() + kBootRecordSector * kCdSectorSize;
  std::memcpy(brvd + 1, "CD001", 5);
  brvd[6] = 1;
  std::memcpy(brvd + 7, "EL TORITO SPECIFICATION", 23);
  // Copying the integer's bytes gives the little-endian field the reader expects only on a
  // little-endian host.
  std::memcpy(brvd + 0x47, &catalog, 4);
  uint8_t *cat = iso.data() + static_cast<size_t>(catalog) * kCdSectorSize;
  cat[0] = 1;
  cat[1] = kElToritoPlatformEfi;
  cat[30] = 0x55;
  cat[31] = 0xAA;
  uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + (cat[i] | (cat[i + 1] << 8)));
  // The checksum field is still zero while summing, so storing the negated sum brings the total to
  // 0, as ReadElTorito requires.
  const uint16_t check = static_cast<uint16_t>(-sum);
  std::memcpy(cat + 28, &check, 2);
  // The media type byte after this one stays 0, which means no emulation, so the count below is in
  // 512-byte units.
  cat[32] = kBootable;
  const uint16_t count = static_cast<uint16_t>(fat.size() / 512);
  std::memcpy(cat + 38, &count, 2);
  std::memcpy(cat + 40, &imageSector, 4);
  std::memcpy(iso.data() + static_cast<size_t>(imageSector) * kCdSectorSize, fat.data(), fat.size());
  return iso;
}

}  // namespace sim::storage
