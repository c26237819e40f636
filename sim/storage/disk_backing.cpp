/*
 * Supplies the bytes behind simulated disks from an image file or a memory buffer, and can wrap
 * either so that reads fail from a given offset on. Callers get shared pointers from the factory
 * functions and see only the DiskBacking interface. The file and memory versions check the range
 * before touching data; the wrapper forwards to the disk it holds, so both views share the same
 * content.
 */
#include "sim/storage/disk_backing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/host_io/file_reader.h"

namespace sim::storage {
namespace {

// Owns the descriptor and closes it on destruction. The size is fixed at construction and does not
// follow later changes to the file.
class FileBacking final : public DiskBacking {
 public:
  FileBacking(int fd, uint64_t size, bool readOnly) : fd_(fd), size_(size), readOnly_(readOnly) {}
  ~FileBacking() override { ::close(fd_); }
  uint64_t Size() const override { return size_; }
  bool ReadOnly() const override { return readOnly_; }
  bool Read(uint64_t offset, void *buffer, size_t length) const override {
    if (!InRange(offset, length)) return false;
    auto *p = static_cast<uint8_t *>(buffer);
    // pread may return fewer bytes than asked, so the loop continues from where it stopped. An
    // interrupted call is retried; a return of 0 means the file ended early and must fail, or the
    // loop would never finish. The buffer may be partly filled when this returns false.
    while (length > 0) {
      ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Write(uint64_t offset, const void *buffer, size_t length) override {
    if (readOnly_ || !InRange(offset, length)) return false;
    auto *p = static_cast<const uint8_t *>(buffer);
    while (length > 0) {
      ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
  bool readOnly_;
};

class MemoryBacking final : public DiskBacking {
 public:
  MemoryBacking(std::vector<uint8_t> bytes, bool readOnly) : bytes_(std::move(bytes)), readOnly_(readOnly) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadOnly() const override { return readOnly_; }
  bool Read(uint64_t offset, void *buffer, size_t length) const override {
    if (!InRange(offset, length)) return false;
    // An empty vector's data() may be null, and memcpy must not be given null even for zero bytes.
    if (length) std::memcpy(buffer, bytes_.data() + offset, length);
    return true;
  }
  bool Write(uint64_t offset, const void *buffer, size_t length) override {
    if (readOnly_ || !InRange(offset, length)) return false;
    if (length) std::memcpy(bytes_.data() + offset, buffer, length);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  bool readOnly_;
};

// A disk whose surface is bad from one byte on: a read that touches it
// fails as the device's read would, writes still land.
class FailingReadsBacking final : public DiskBacking {
 public:
  FailingReadsBacking(DiskBackingPtr inner, uint64_t failFrom) : inner_(std::move(inner)), failFrom_(failFrom) {}
  uint64_t Size() const override { return inner_->Size(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  bool Read(uint64_t offset, void *buffer, size_t length) const override {
    // Testing offset first keeps the subtraction from wrapping, and avoids the overflow offset +
    // length could have. With failFrom_ 4096, a read of 96 bytes at 4000 passes and one of 97
    // fails.
    if (length != 0 && (offset >= failFrom_ || length > failFrom_ - offset)) return false;
    return inner_->Read(offset, buffer, length);
  }
  bool Write(uint64_t offset, const void *buffer, size_t length) override {
    return inner_->Write(offset, buffer, length);
  }

 private:
  DiskBackingPtr inner_;
  uint64_t failFrom_;
};

}  // namespace

DiskBackingPtr FailReadsFrom(DiskBackingPtr disk, uint64_t offset) {
  return std::make_shared<FailingReadsBacking>(std::move(disk), offset);
}

DiskBackingPtr OpenImageFile(const std::string &path, bool writable, std::string *error) {
  auto file = host_io::HostFile::Open(path, host_io::kDiskImage, error, writable);
  if (!file) return nullptr;
  const uint64_t size = file->Size();
  // ReleaseFd hands the descriptor over to the backing, which closes it from here on.
  return std::make_shared<FileBacking>(file->ReleaseFd(), size, !writable);
}

DiskBackingPtr MakeMemoryDisk(std::vector<uint8_t> bytes, bool readOnly) {
  return std::make_shared<MemoryBacking>(std::move(bytes), readOnly);
}

std::vector<uint8_t> ReadAll(const DiskBacking &disk) {
  std::vector<uint8_t> out(disk.Size());
  // A failed read gives an empty vector, the same result as a disk of size 0.
  if (!out.empty() && !disk.Read(0, out.data(), out.size())) out.clear();
  return out;
}

}  // namespace sim::storage
