/*
 * Presents a byte range of a disk backing as block devices through the Block I/O and Block I/O 2
 * tables. Each static callback finds its object with OwnerOf and, for transfers, hands over to
 * Read or Write, which check the request against media_ and add offset_ before touching the
 * backing. A partition is a second object on the same backing with a larger offset and its own
 * block count.
 */
#include "sim/devices/block_device.h"

namespace sim::devices {

BlockDevice::BlockDevice(const Media &media) : backing_(media.backing) {
  media_.MediaId = 1;
  media_.RemovableMedia = media.removable;
  media_.MediaPresent = backing_ != nullptr;
  media_.ReadOnly = backing_ ? backing_->ReadOnly() : FALSE;
  media_.BlockSize = media.blockSize;
  media_.IoAlign = 0;
  // LastBlock is an index, and a partial block at the end is left out: 1,048,576 bytes of 512-byte
  // blocks give 2047. A backing smaller than one block gives 0, as does a missing one.
  media_.LastBlock = backing_ && backing_->Size() >= media.blockSize ? backing_->Size() / media.blockSize - 1 : 0;
  media_.LogicalBlocksPerPhysicalBlock = 1;
  media_.OptimalTransferLengthGranularity = 1;
  Init();
}

// Offsets add up, so a partition inside a partition still addresses the backing from its start.
// The backing pointer and media_ are copied here; a later ChangeMedia on the parent does not alter
// this object's copies.
BlockDevice::BlockDevice(const BlockDevice &parent, uint64_t offset, uint64_t blocks, uint32_t blockSize)
    : backing_(parent.backing_), offset_(parent.offset_ + offset) {
  media_ = parent.media_;
  media_.LogicalPartition = TRUE;
  media_.BlockSize = blockSize;
  media_.LastBlock = blocks ? blocks - 1 : 0;
  media_.LowestAlignedLba = 0;
  Init();
}

// The tables store this and the address of media_, so the object has to stay where it is while the
// interfaces are in use.
void BlockDevice::Init() {
  blockIo_.proto = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &media_, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
  blockIo_.owner = this;
  blockIo2_.proto = {&media_, Reset2, ReadBlocksEx, WriteBlocksEx, FlushBlocksEx};
  blockIo2_.owner = this;
}

void BlockDevice::ChangeMedia(storage::DiskBackingPtr backing) {
  backing_ = std::move(backing);
  // Requests that still carry the old id now fail with EFI_MEDIA_CHANGED until the caller reads
  // the new one from media_.
  media_.MediaId++;
  media_.MediaPresent = backing_ != nullptr;
  media_.ReadOnly = backing_ ? backing_->ReadOnly() : FALSE;
  media_.LastBlock = backing_ && backing_->Size() >= media_.BlockSize ? backing_->Size() / media_.BlockSize - 1 : 0;
}

// The checks and their order follow the Block I/O rules: medium first,
// then the media id, then size and range.
EFI_STATUS BlockDevice::Read(UINT32 mediaId, EFI_LBA lba, UINTN size, void *buffer) {
  if (!media_.MediaPresent || !backing_) return EFI_NO_MEDIA;
  if (mediaId != media_.MediaId) return EFI_MEDIA_CHANGED;
  if (!buffer) return EFI_INVALID_PARAMETER;
  // Besides being a valid request, an empty one must leave here: blocks - 1 below would wrap round
  // for zero blocks.
  if (size == 0) return EFI_SUCCESS;
  if (size % media_.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  uint64_t blocks = size / media_.BlockSize;
  // Written as a subtraction so that a huge lba or size cannot overflow a sum. With LastBlock 2047
  // and lba 2040, 8 blocks pass (7 > 7 is false) and 9 are refused.
  if (lba > media_.LastBlock || blocks - 1 > media_.LastBlock - lba) return EFI_INVALID_PARAMETER;
  if (!backing_->Read(offset_ + lba * media_.BlockSize, buffer, size)) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS BlockDevice::Write(UINT32 mediaId, EFI_LBA lba, UINTN size, const void *buffer) {
  if (!media_.MediaPresent || !backing_) return EFI_NO_MEDIA;
  if (mediaId != media_.MediaId) return EFI_MEDIA_CHANGED;
  // Protection is tested before the buffer and size, so even an empty write to a read-only medium
  // answers EFI_WRITE_PROTECTED.
  if (media_.ReadOnly) return EFI_WRITE_PROTECTED;
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (size == 0) return EFI_SUCCESS;
  if (size % media_.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  uint64_t blocks = size / media_.BlockSize;
  if (lba > media_.LastBlock || blocks - 1 > media_.LastBlock - lba) return EFI_INVALID_PARAMETER;
  if (!backing_->Write(offset_ + lba * media_.BlockSize, buffer, size)) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockDevice::Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI BlockDevice::ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 id, EFI_LBA lba, UINTN size, void *buf) {
  return OwnerOf<BlockDevice>(This)->Read(id, lba, size, buf);
}
EFI_STATUS EFIAPI BlockDevice::WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 id, EFI_LBA lba, UINTN size,
                                           const void *buf) {
  return OwnerOf<BlockDevice>(This)->Write(id, lba, size, buf);
}
EFI_STATUS EFIAPI BlockDevice::FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  return OwnerOf<BlockDevice>(This)->media_.MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
}
EFI_STATUS EFIAPI BlockDevice::Reset2(EFI_BLOCK_IO2_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

// The simulated transfer completes at once: the token's event is signalled
// before the call returns, which a caller waiting on it accepts.
EFI_STATUS EFIAPI BlockDevice::ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 id, EFI_LBA lba,
                                            EFI_BLOCK_IO2_TOKEN *token, UINTN size, void *buf) {
  EFI_STATUS s = OwnerOf<BlockDevice>(This)->Read(id, lba, size, buf);
  // On an error the token is left untouched and its event unsignalled; the caller learns of the
  // failure from the return value alone.
  if (token && token->Event && !EFI_ERROR(s)) {
    token->TransactionStatus = s;
    Bs()->SignalEvent(token->Event);
  }
  return s;
}
EFI_STATUS EFIAPI BlockDevice::WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 id, EFI_LBA lba,
                                             EFI_BLOCK_IO2_TOKEN *token, UINTN size, const void *buf) {
  EFI_STATUS s = OwnerOf<BlockDevice>(This)->Write(id, lba, size, buf);
  if (token && token->Event && !EFI_ERROR(s)) {
    token->TransactionStatus = s;
    Bs()->SignalEvent(token->Event);
  }
  return s;
}
// Writes go straight to the backing, so a flush only checks for a medium and completes the token.
EFI_STATUS EFIAPI BlockDevice::FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *token) {
  if (!OwnerOf<BlockDevice>(This)->media_.MediaPresent) return EFI_NO_MEDIA;
  if (token && token->Event) {
    token->TransactionStatus = EFI_SUCCESS;
    Bs()->SignalEvent(token->Event);
  }
  return EFI_SUCCESS;
}

}  // namespace sim::devices
