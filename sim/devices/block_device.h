// EFI_BLOCK_IO_PROTOCOL and EFI_BLOCK_IO2_PROTOCOL over a range of a disk
// backing: a whole disk (offset 0) or one partition.
#pragma once

#include <cstdint>

#include "sim/devices/driver_model.h"
#include "sim/devices/media.h"
#include "uefi/protocol/block_io.h"

namespace sim::devices {

class BlockDevice {
 public:
  // A whole disk.
  explicit BlockDevice(const Media &media);
  // A partition of `parent`: `blocks` blocks of `blockSize` from byte `offset`.
  BlockDevice(const BlockDevice &parent, uint64_t offset, uint64_t blocks, uint32_t blockSize);

  EFI_BLOCK_IO_PROTOCOL *BlockIo() { return &blockIo_.proto; }
  EFI_BLOCK_IO2_PROTOCOL *BlockIo2() { return &blockIo2_.proto; }
  EFI_BLOCK_IO_MEDIA &MediaInfo() { return media_; }
  const storage::DiskBackingPtr &Backing() const { return backing_; }
  uint64_t Offset() const { return offset_; }

  EFI_STATUS Read(UINT32 mediaId, EFI_LBA lba, UINTN size, void *buffer);
  EFI_STATUS Write(UINT32 mediaId, EFI_LBA lba, UINTN size, const void *buffer);

  // Exchanges the medium of a removable drive (nullptr ejects it): the
  // media id changes, as the next access must notice.
  void ChangeMedia(storage::DiskBackingPtr backing);

 private:
  void Init();
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN);
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 id, EFI_LBA lba, UINTN size, void *buf);
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 id, EFI_LBA lba, UINTN size,
                                       const void *buf);
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This);
  static EFI_STATUS EFIAPI Reset2(EFI_BLOCK_IO2_PROTOCOL *This, BOOLEAN);
  static EFI_STATUS EFIAPI ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 id, EFI_LBA lba,
                                        EFI_BLOCK_IO2_TOKEN *token, UINTN size, void *buf);
  static EFI_STATUS EFIAPI WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 id, EFI_LBA lba,
                                         EFI_BLOCK_IO2_TOKEN *token, UINTN size, const void *buf);
  static EFI_STATUS EFIAPI FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *token);

  storage::DiskBackingPtr backing_;
  uint64_t offset_ = 0;
  EFI_BLOCK_IO_MEDIA media_{};
  Bound<EFI_BLOCK_IO_PROTOCOL, BlockDevice> blockIo_{};
  Bound<EFI_BLOCK_IO2_PROTOCOL, BlockDevice> blockIo2_{};
};

}  // namespace sim::devices
