// Writes a FAT12/16/32 file system holding the given files, byte for byte
// as a formatting tool would: boot sector, FSInfo and backup boot sector on
// FAT32, two FATs, directories with long-name entries where a name is not a
// plain upper-case 8.3 name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/storage/disk_backing.h"

namespace sim::storage {

struct FatFile {
  std::u16string path;  // "\EFI\BOOT\BOOTX64.EFI"; intermediate directories are made
  std::vector<uint8_t> bytes;
};

struct FatLayout {
  uint64_t sizeBytes = 0;
  uint32_t bytesPerSector = 512;
  std::string label = "NO NAME";
  uint32_t volumeId = 0x1234ABCD;
  uint64_t hiddenSectors = 0;  // sectors before the volume on its disk
  int fatBits = 0;             // 12, 16 or 32; 0 picks by size
};

// nullopt with *error set when the files do not fit or the layout is
// impossible for the requested FAT type.
std::optional<std::vector<uint8_t>> BuildFatVolume(const FatLayout &layout, const std::vector<FatFile> &files,
                                                   std::string *error);
// The same volume written into `disk` from byte `offset` on; only the
// sectors formatting fills are written (the rest of the range is left as it
// is, zeros on a fresh disk). False with *error as above, or when the range
// does not lie on the disk.
bool WriteFatVolume(const FatLayout &layout, const std::vector<FatFile> &files, DiskBacking &disk, uint64_t offset,
                    std::string *error);

}  // namespace sim::storage
