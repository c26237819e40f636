// A host directory served as a read-only volume, for quick experiments
// without building an image. Nothing outside the directory is reachable:
// names are single components and links that lead out are not followed.
#pragma once

#include <filesystem>
#include <memory>

#include "sim/storage/volume.h"

namespace sim::storage {

class HostDirectoryVolume final : public Volume {
 public:
  // nullptr when `root` is not a directory.
  static std::shared_ptr<HostDirectoryVolume> Open(const std::filesystem::path &root);

  FileEntry Root() const override;
  EFI_STATUS List(const FileEntry &dir, std::vector<FileEntry> &out) const override;
  EFI_STATUS Read(const FileEntry &file, uint64_t offset, void *buffer, size_t length, size_t *done) const override;
  VolumeInfo Info() const override;

 private:
  explicit HostDirectoryVolume(std::filesystem::path root) : root_(std::move(root)) {}
  bool Inside(const std::filesystem::path &p) const;
  std::filesystem::path root_;  // canonical
};

}  // namespace sim::storage
