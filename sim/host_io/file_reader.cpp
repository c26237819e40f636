/*
 * Opens host files, checks type and size on the open descriptor, and maps the contents read-only
 * on demand. Open turns a path into a descriptor and hands it to Adopt, which checks it and
 * returns an owning HostFile. View maps the file once and keeps the mapping in map_; Text and
 * ReadHostFile build on it. Reset releases mapping and descriptor together, for the destructor and
 * for move assignment.
 */
#include "sim/host_io/file_reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace sim::host_io {
namespace {

const char *TypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// The larger units serve only exact multiples, so rounding cannot hide why a file was refused:
// 67108864 gives "64 MiB", one byte more gives "67108865 bytes".
std::string SizeText(uint64_t bytes) {
  if (bytes % kGiB == 0) return fmt::format("{} GiB", bytes / kGiB);
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

std::optional<HostFile> HostFile::Open(const std::string &path, const FileKind &kind, std::string *error,
                                       bool writable) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check
  // below then refuses it.
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved first, because the stat() below may overwrite errno.
    const int e = errno;
    if (error) {
      struct stat st {};
      // A directory opened for writing fails with EISDIR; say what it is.
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        *error = fmt::format("{}: is {}, not {}", path, TypeName(st.st_mode), kind.what);
      else
        *error = fmt::format("{}: cannot open: {}", path, std::strerror(e));
    }
    return std::nullopt;
  }
  return Adopt(fd, path, kind, error);
}

// `file` owns fd from its first assignment on, so each failure return closes it. The caller must
// not close fd again, even after nullopt.
std::optional<HostFile> HostFile::Adopt(int fd, const std::string &path, const FileKind &kind, std::string *error) {
  HostFile file;
  file.fd_ = fd;
  file.path_ = path;
  auto fail = [&](std::string message) -> std::optional<HostFile> {
    if (error) *error = fmt::format("{}: {}", path, message);
    return std::nullopt;  // `file` closes the descriptor
  };
  struct stat st {};
  // Examines the descriptor, not the path, so the file checked is the one mapped later even if the
  // path is replaced in between.
  if (::fstat(fd, &st) != 0) return fail(fmt::format("cannot examine: {}", std::strerror(errno)));
  if (S_ISREG(st.st_mode)) {
    file.size_ = static_cast<uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode) && kind.blockDeviceAllowed) {
    // st_size does not give a block device's capacity, so the kernel is asked for it in bytes.
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0)
      return fail(fmt::format("cannot read the size of the block device: {}", std::strerror(errno)));
    file.size_ = bytes;
    file.blockDevice_ = true;
  } else {
    return fail(fmt::format("is {}, not {}", TypeName(st.st_mode), kind.what));
  }
  if (file.size_ > kind.maxSize)
    return fail(
        fmt::format("{} is larger than the {} {} may have", SizeText(file.size_), SizeText(kind.maxSize), kind.what));
  // Reads from here on may block like any file read.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

// The source is left without descriptor or mapping, so its destructor releases nothing.
HostFile::HostFile(HostFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      blockDevice_(other.blockDevice_),
      path_(std::move(other.path_)),
      map_(std::exchange(other.map_, nullptr)) {}

HostFile &HostFile::operator=(HostFile &&other) noexcept {
  if (this != &other) {
    // Must run before size_ is replaced: munmap needs the length of the old mapping.
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    blockDevice_ = other.blockDevice_;
    path_ = std::move(other.path_);
    map_ = std::exchange(other.map_, nullptr);
  }
  return *this;
}

HostFile::~HostFile() { Reset(); }

void HostFile::Reset() {
  if (map_ != nullptr) ::munmap(map_, size_);
  map_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// An empty file returns early because mmap rejects a length of zero. After ReleaseFd the contents
// are available only if an earlier call mapped them; otherwise the span is empty and *error is
// left alone.
std::span<const uint8_t> HostFile::View(std::string *error) {
  if (size_ == 0) return {};
  if (map_ == nullptr) {
    if (fd_ < 0) return {};
    void *p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
      if (error) *error = fmt::format("{}: cannot map: {}", path_, std::strerror(errno));
      return {};
    }
    map_ = p;
  }
  return {static_cast<const uint8_t *>(map_), size_};
}

std::string_view HostFile::Text(std::string *error) {
  auto bytes = View(error);
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

int HostFile::ReleaseFd() { return std::exchange(fd_, -1); }

std::optional<std::vector<uint8_t>> ReadHostFile(const std::string &path, const FileKind &kind, std::string *error) {
  auto file = HostFile::Open(path, kind, error);
  if (!file) return std::nullopt;
  // An empty file and a failed mapping both give an empty span; only this message tells them
  // apart.
  std::string mapError;
  auto bytes = file->View(&mapError);
  if (!mapError.empty()) {
    if (error) *error = mapError;
    return std::nullopt;
  }
  // Copied, because the mapping ends with `file` on return.
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace sim::host_io
