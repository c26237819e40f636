// Read-only FAT12/16/32 volume reader: long names, directories, file
// information. Every on-disk number is checked against the volume before it
// is used; a damaged cluster chain fails the read with EFI_VOLUME_CORRUPTED.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/storage/disk_backing.h"
#include "sim/storage/volume.h"

namespace sim::storage {

enum class FatType { Fat12, Fat16, Fat32 };

class FatVolume final : public Volume {
 public:
  // The volume occupies [offset, offset + length) of the disk. nullptr when
  // the boot sector is not a FAT one or describes more than that region.
  static std::shared_ptr<FatVolume> Mount(DiskBackingPtr disk, uint64_t offset, uint64_t length);

  FileEntry Root() const override;
  EFI_STATUS List(const FileEntry &dir, std::vector<FileEntry> &out) const override;
  EFI_STATUS Read(const FileEntry &file, uint64_t offset, void *buffer, size_t length, size_t *done) const override;
  VolumeInfo Info() const override;

  FatType Type() const { return type_; }
  uint32_t ClusterCount() const { return clusterCount_; }

 private:
  FatVolume() = default;
  uint32_t NextCluster(uint32_t cluster) const;
  // The clusters of a chain; EFI_VOLUME_CORRUPTED for a loop, a free or
  // reserved link or one beyond the FAT.
  EFI_STATUS Chain(uint32_t first, std::vector<uint32_t> &out) const;
  uint64_t ClusterOffset(uint32_t cluster) const;
  EFI_STATUS ParseDirectory(const std::vector<uint8_t> &bytes, std::vector<FileEntry> &out) const;

  DiskBackingPtr disk_;
  uint64_t offset_ = 0;
  FatType type_ = FatType::Fat12;
  uint32_t bytesPerSector_ = 512;
  uint32_t clusterSize_ = 512;
  uint32_t clusterCount_ = 0;
  uint64_t rootDirOffset_ = 0;  // FAT12/16 fixed root directory
  uint32_t rootDirBytes_ = 0;
  uint32_t rootCluster_ = 0;  // FAT32
  uint64_t dataOffset_ = 0;
  uint64_t totalBytes_ = 0;
  std::u16string label_;
  std::vector<uint8_t> fat_;
};

}  // namespace sim::storage
