// The bytes behind a simulated disk: an image file on the host or a buffer
// in memory. Devices read and write through this; partition and file-system
// parsers read through it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::storage {

class DiskBacking {
 public:
  virtual ~DiskBacking() = default;
  virtual uint64_t Size() const = 0;
  virtual bool ReadOnly() const = 0;
  // False when the range does not lie wholly inside the disk or the host
  // I/O fails; nothing partial is reported as success.
  virtual bool Read(uint64_t offset, void *buffer, size_t length) const = 0;
  virtual bool Write(uint64_t offset, const void *buffer, size_t length) = 0;

  bool InRange(uint64_t offset, uint64_t length) const { return offset <= Size() && length <= Size() - offset; }
};

using DiskBackingPtr = std::shared_ptr<DiskBacking>;

// Opens an image read-only unless `writable`; nullptr with *error set when
// the file cannot be opened.
DiskBackingPtr OpenImageFile(const std::string &path, bool writable, std::string *error);
DiskBackingPtr MakeMemoryDisk(std::vector<uint8_t> bytes, bool readOnly = false);
// `disk` with every read that reaches byte `offset` or beyond failing (a
// medium going bad from there on).
DiskBackingPtr FailReadsFrom(DiskBackingPtr disk, uint64_t offset);

// The whole content of a backing, for tests and for saving built images.
std::vector<uint8_t> ReadAll(const DiskBacking &disk);

}  // namespace sim::storage
