// GUID partition table reader. Validates header and entry-array CRCs and
// falls back to the backup copy when the primary is damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/storage/disk_backing.h"
#include "uefi/guid.h"

namespace sim::storage {

inline constexpr EFI_GUID kEfiSystemPartitionGuid = MakeGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
inline constexpr EFI_GUID kBasicDataPartitionGuid = MakeGuid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");

struct GptPartition {
  uint32_t number = 0;  // 1-based slot in the entry array
  EFI_GUID typeGuid{};
  EFI_GUID uniqueGuid{};
  uint64_t firstLba = 0;
  uint64_t lastLba = 0;  // inclusive
  uint64_t attributes = 0;
  std::u16string name;
  uint64_t SizeInBlocks() const { return lastLba - firstLba + 1; }
};

struct GptTable {
  EFI_GUID diskGuid{};
  uint64_t firstUsableLba = 0;
  uint64_t lastUsableLba = 0;
  bool primaryValid = false;
  bool backupValid = false;
  std::vector<GptPartition> partitions;
};

// nullopt when neither header with its entry array is valid.
std::optional<GptTable> ReadGpt(const DiskBacking &disk, uint32_t blockSize);

}  // namespace sim::storage
