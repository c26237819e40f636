// The one way bootsim and the simulator read a host file named by a user or a
// scenario: the file is opened without blocking, its type and size are checked
// before a byte is read, and its contents are then mapped read-only.
//
//   std::string error;
//   auto file = sim::host_io::HostFile::Open(path, sim::host_io::kScenarioFile, &error);
//   if (!file) { std::cerr << error << "\n"; return 2; }   // "x.toml: is a directory"
//   std::span<const uint8_t> bytes = file->View();
//
// A FIFO, a terminal, /dev/zero or a directory is refused at once instead of
// hanging or filling memory; only disk images may be block devices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::host_io {

struct FileKind {
  const char *what;  // for messages: "a scenario file", "a disk image", ...
  uint64_t maxSize;
  bool blockDeviceAllowed = false;
};

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;
// Images and disks are real ones (a 256 MiB loader, a whole disk dump); the
// text formats are hand-written or written by bootsim and stay small.
inline constexpr FileKind kScenarioFile{"a scenario file", 64 * kMiB};
inline constexpr FileKind kNvramFile{"an NVRAM file", 64 * kMiB};
inline constexpr FileKind kImageFile{"an image file", 4 * kGiB};
inline constexpr FileKind kDiskImage{"a disk image", 4 * kGiB, true};
inline constexpr FileKind kSignatureListFile{"a signature list file", 64 * kMiB};

class HostFile {
 public:
  // Opens `path` for reading (or reading and writing) and checks it against
  // `kind`. On failure returns nullopt with a one-line message naming the
  // path in *error.
  static std::optional<HostFile> Open(const std::string &path, const FileKind &kind, std::string *error,
                                      bool writable = false);
  // Wraps a descriptor the caller opened (it becomes this file's); the same
  // checks apply.
  static std::optional<HostFile> Adopt(int fd, const std::string &path, const FileKind &kind, std::string *error);

  HostFile(HostFile &&other) noexcept;
  HostFile &operator=(HostFile &&other) noexcept;
  HostFile(const HostFile &) = delete;
  HostFile &operator=(const HostFile &) = delete;
  ~HostFile();

  int Fd() const { return fd_; }
  uint64_t Size() const { return size_; }
  const std::string &Path() const { return path_; }
  bool IsBlockDevice() const { return blockDevice_; }

  // The whole contents, mapped read-only on first use and valid while this
  // object lives. Empty for an empty file, and when the mapping fails (with
  // the reason in *error when given).
  std::span<const uint8_t> View(std::string *error = nullptr);
  std::string_view Text(std::string *error = nullptr);
  // Gives up the descriptor (the caller closes it); the mapping stays.
  int ReleaseFd();

 private:
  HostFile() = default;
  void Reset();

  int fd_ = -1;
  uint64_t size_ = 0;
  bool blockDevice_ = false;
  std::string path_;
  void *map_ = nullptr;
};

// Reads a whole file of the given kind into memory, or nullopt with *error.
std::optional<std::vector<uint8_t>> ReadHostFile(const std::string &path, const FileKind &kind, std::string *error);

}  // namespace sim::host_io
