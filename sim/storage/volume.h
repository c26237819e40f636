// A read-only tree of files as the simulated file-system protocol serves
// it. Implemented over a FAT volume's bytes and over a host directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/status.h"
#include "uefi/time.h"

namespace sim::storage {

struct FileEntry {
  std::u16string name;
  uint64_t attributes = 0;  // EFI_FILE_* bits
  uint64_t size = 0;
  uint64_t physicalSize = 0;
  EFI_TIME createTime{};
  EFI_TIME accessTime{};
  EFI_TIME modifyTime{};
  // Where the content lives; which one is used depends on the volume.
  uint32_t firstCluster = 0;
  std::string hostPath;

  bool IsDirectory() const { return (attributes & 0x10) != 0; }
};

struct VolumeInfo {
  std::u16string label;
  uint64_t volumeSize = 0;
  uint64_t freeSpace = 0;
  uint32_t blockSize = 512;
};

class Volume {
 public:
  virtual ~Volume() = default;
  virtual FileEntry Root() const = 0;
  // Entries of a directory in on-disk order, without "." and "..".
  virtual EFI_STATUS List(const FileEntry &dir, std::vector<FileEntry> &out) const = 0;
  // Reads up to `length` bytes from `offset`; *done is the count read (0 at
  // or past the end). A damaged allocation chain fails the whole read.
  virtual EFI_STATUS Read(const FileEntry &file, uint64_t offset, void *buffer, size_t length, size_t *done) const = 0;
  virtual VolumeInfo Info() const = 0;

  // Follows path components from the root, comparing names without regard
  // to case, as the FAT driver does.
  EFI_STATUS Resolve(const std::vector<std::u16string> &components, FileEntry &out) const;
  // Whole content of a file, for tests and tools.
  EFI_STATUS ReadWhole(const std::u16string &path, std::vector<uint8_t> &out) const;
};

using VolumePtr = std::shared_ptr<Volume>;

bool NamesEqualIgnoringCase(std::u16string_view a, std::u16string_view b);
// Splits a UEFI path ("\EFI\BOOT\x.efi", "a\..\b") into components after
// `base`, resolving "." and ".."; false when ".." climbs above the root.
bool NormalizePath(const std::vector<std::u16string> &base, std::u16string_view path, std::vector<std::u16string> &out);
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

}  // namespace sim::storage
