// Master boot record reader: the four primary entries and the logical
// partitions of extended partitions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/storage/disk_backing.h"

namespace sim::storage {

inline constexpr uint8_t kMbrProtectiveType = 0xEE;
inline constexpr uint8_t kMbrEfiSystemType = 0xEF;

struct MbrPartition {
  uint32_t number = 0;  // 1 to 4 for primaries, 5 on for logical partitions
  uint8_t type = 0;
  bool bootable = false;
  uint64_t startLba = 0;
  uint64_t sizeInBlocks = 0;
};

struct MbrTable {
  uint32_t diskSignature = 0;
  bool protective = false;  // the disk carries a GPT behind a 0xEE entry
  std::vector<MbrPartition> partitions;
};

// nullopt when block 0 carries no 55AA boot signature.
std::optional<MbrTable> ReadMbr(const DiskBacking &disk, uint32_t blockSize);

}  // namespace sim::storage
