// Disk I/O over Block I/O: byte offsets turned into whole-block reads.
#include <cstring>

#include "sim/devices/media_drivers.h"

namespace sim::devices {

// State of one started controller. The installed protocol points into it, so it has to keep its
// address for as long as the protocol is installed.
struct DiskIoDriver::Instance {
  EFI_BLOCK_IO_PROTOCOL *blockIo;
  Bound<EFI_DISK_IO_PROTOCOL, Instance> io;

  // Reads the whole blocks that cover the byte range into a temporary buffer, then copies the
  // wanted part out, or merges the caller's bytes in and writes the same blocks back. The media
  // checks come before the size check, so even an empty access reports missing or changed media.
  EFI_STATUS Access(bool write, UINT32 mediaId, UINT64 offset, UINTN size, void *buffer) {
    EFI_BLOCK_IO_MEDIA *m = blockIo->Media;
    if (!m->MediaPresent) return EFI_NO_MEDIA;
    if (mediaId != m->MediaId) return EFI_MEDIA_CHANGED;
    if (write && m->ReadOnly) return EFI_WRITE_PROTECTED;
    if (size == 0) return EFI_SUCCESS;
    if (!buffer) return EFI_INVALID_PARAMETER;
    const uint64_t bs = m->BlockSize, diskBytes = (m->LastBlock + 1) * bs;
    // Size is compared with the room left after offset, because offset + size could overflow.
    if (offset > diskBytes || size > diskBytes - offset) return EFI_INVALID_PARAMETER;
    // With 512-byte blocks, offset 1000 and size 100 give first = 1 and last = 1099 / 512 = 2. The
    // buffer then holds 1024 bytes and the data starts at 1000 - 512 = 488 in it.
    uint64_t first = offset / bs, last = (offset + size - 1) / bs;
    std::vector<uint8_t> tmp((last - first + 1) * bs);
    // Writes need this read too: it fetches the bytes of the first and last block that lie outside
    // the range and must survive.
    EFI_STATUS s = blockIo->ReadBlocks(blockIo, mediaId, first, tmp.size(), tmp.data());
    if (EFI_ERROR(s)) return s;
    if (!write) {
      std::memcpy(buffer, tmp.data() + (offset - first * bs), size);
      return EFI_SUCCESS;
    }
    std::memcpy(tmp.data() + (offset - first * bs), buffer, size);
    return blockIo->WriteBlocks(blockIo, mediaId, first, tmp.size(), tmp.data());
  }
  static EFI_STATUS EFIAPI Read(EFI_DISK_IO_PROTOCOL *This, UINT32 id, UINT64 off, UINTN size, void *buf) {
    return OwnerOf<Instance>(This)->Access(false, id, off, size, buf);
  }
  static EFI_STATUS EFIAPI Write(EFI_DISK_IO_PROTOCOL *This, UINT32 id, UINT64 off, UINTN size, const void *buf) {
    // Dropping const is sound here because the write path only copies from the buffer.
    return OwnerOf<Instance>(This)->Access(true, id, off, size, const_cast<void *>(buf));
  }
};

DiskIoDriver::DiskIoDriver() : Driver(u"Generic Disk I/O Driver", 0x30) {}
DiskIoDriver::~DiskIoDriver() = default;

EFI_STATUS DiskIoDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  // Tested first, so a handle that already carries Disk I/O is not given a second one.
  if (Has(controller, EFI_DISK_IO_PROTOCOL_GUID)) return EFI_ALREADY_STARTED;
  return Has(controller, EFI_BLOCK_IO_PROTOCOL_GUID) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS DiskIoDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *iface = nullptr;
  EFI_STATUS s = OpenByDriver(controller, EFI_BLOCK_IO_PROTOCOL_GUID, &iface);
  if (EFI_ERROR(s)) return s;
  auto inst = std::make_unique<Instance>();
  inst->blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(iface);
  inst->io.proto = {EFI_DISK_IO_PROTOCOL_REVISION, Instance::Read, Instance::Write};
  inst->io.owner = inst.get();
  EFI_HANDLE h = controller;
  s = Bs()->InstallProtocolInterface(&h, &EFI_DISK_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &inst->io.proto);
  if (EFI_ERROR(s)) {
    // Gives back the Block I/O opened above, so a failed start does not leave the controller held
    // by this driver.
    Bs()->CloseProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, image_, controller);
    return s;
  }
  Manage(controller);
  // Moving the unique_ptr leaves the Instance where it is on the heap, so the installed protocol
  // and its owner pointer stay valid.
  instances_.push_back(std::move(inst));
  return EFI_SUCCESS;
}

namespace {

// Presents a Block I/O protocol as a byte-addressed disk. It borrows the pointer, so the protocol
// must outlive it.
class BlockIoDisk final : public storage::DiskBacking {
 public:
  explicit BlockIoDisk(EFI_BLOCK_IO_PROTOCOL *io) : io_(io) {}
  uint64_t Size() const override {
    auto *m = io_->Media;
    return m->MediaPresent ? (m->LastBlock + 1) * m->BlockSize : 0;
  }
  bool ReadOnly() const override { return io_->Media->ReadOnly; }
  bool Read(uint64_t offset, void *buffer, size_t length) const override {
    if (!InRange(offset, length)) return false;
    // Must come before last is computed: offset 0 with length 0 would make offset + length - 1
    // wrap around.
    if (length == 0) return true;
    auto *m = io_->Media;
    uint64_t bs = m->BlockSize, first = offset / bs, last = (offset + length - 1) / bs;
    std::vector<uint8_t> tmp((last - first + 1) * bs);
    // The media id is taken afresh on each call, so the backing follows a media change instead of
    // holding on to an old id.
    if (io_->ReadBlocks(io_, m->MediaId, first, tmp.size(), tmp.data()) != EFI_SUCCESS) return false;
    std::memcpy(buffer, tmp.data() + (offset - first * bs), length);
    return true;
  }
  // Partial blocks are merged with what the disk holds, so a partition
  // child can write through its parent's Block I/O.
  bool Write(uint64_t offset, const void *buffer, size_t length) override {
    if (!InRange(offset, length) || ReadOnly()) return false;
    if (length == 0) return true;
    auto *m = io_->Media;
    uint64_t bs = m->BlockSize, first = offset / bs, last = (offset + length - 1) / bs;
    std::vector<uint8_t> tmp((last - first + 1) * bs);
    if (io_->ReadBlocks(io_, m->MediaId, first, tmp.size(), tmp.data()) != EFI_SUCCESS) return false;
    std::memcpy(tmp.data() + (offset - first * bs), buffer, length);
    return io_->WriteBlocks(io_, m->MediaId, first, tmp.size(), tmp.data()) == EFI_SUCCESS;
  }

 private:
  EFI_BLOCK_IO_PROTOCOL *io_;
};

}  // namespace

// The shared pointer owns the wrapper and not blockIo.
storage::DiskBackingPtr BlockIoBacking(EFI_BLOCK_IO_PROTOCOL *blockIo) {
  return std::make_shared<BlockIoDisk>(blockIo);
}

}  // namespace sim::devices
