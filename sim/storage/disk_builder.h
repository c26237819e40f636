// Builds a whole disk image from a description: a GPT (protective MBR, both
// headers and entry arrays with their CRCs) or an MBR, and FAT file systems
// filled with files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/storage/fat_builder.h"
#include "uefi/guid.h"

namespace sim::storage {

enum class PartitionScheme { Gpt, Mbr };

struct PartitionSpec {
  std::u16string name = u"EFI system partition";
  EFI_GUID typeGuid = MakeGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EFI_GUID uniqueGuid{};  // all zero: derived from the disk GUID and the slot
  uint8_t mbrType = 0xEF;
  bool bootable = false;
  uint64_t startLba = 0;   // 0: next 1 MiB boundary
  uint64_t sizeBytes = 0;  // 0: up to the end of the usable area
  bool format = true;      // write a FAT file system holding `files`
  FatLayout fat;           // size and hidden sectors are filled in
  std::vector<FatFile> files;
};

struct DiskSpec {
  uint64_t sizeBytes = 64ull << 20;
  uint32_t blockSize = 512;
  PartitionScheme scheme = PartitionScheme::Gpt;
  EFI_GUID diskGuid = MakeGuid("5A0E8D3C-2B7F-4E51-9C6A-3D1F0B2E4A77");
  uint32_t mbrSignature = 0x5A1B2C3D;
  std::vector<PartitionSpec> partitions;
};

std::optional<std::vector<uint8_t>> BuildDisk(const DiskSpec &spec, std::string *error);
// The same disk as a sparse backing (MakeSparseDisk): only the blocks the
// tables and file systems fill take memory. nullptr with *error on failure.
DiskBackingPtr BuildSparseDisk(const DiskSpec &spec, std::string *error);

// Reads a host file for a FatFile; false with *error when it cannot.
bool LoadHostFile(const std::string &hostPath, std::vector<uint8_t> &out, std::string *error);

}  // namespace sim::storage
