// Partition driver: children for GPT entries (with the backup table used
// when the primary is damaged), MBR partitions and El Torito boot images,
// each with the hard-drive or CD-ROM node firmware gives it.
#include <cstring>

#include "sim/devices/device_path_nodes.h"
#include "sim/devices/media_drivers.h"
#include "sim/storage/el_torito.h"
#include "sim/storage/gpt.h"
#include "sim/storage/mbr.h"

namespace sim::devices {

// Accepts whole disks with a medium present. Logical partitions are refused so that the children
// made by Start are not searched for partitions in turn.
EFI_STATUS PartitionDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (Manages(controller)) return EFI_ALREADY_STARTED;
  void *bio = nullptr;
  if (Bs()->OpenProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &bio, image_, controller,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  auto *media = static_cast<EFI_BLOCK_IO_PROTOCOL *>(bio)->Media;
  if (media->LogicalPartition || !media->MediaPresent) return EFI_UNSUPPORTED;
  // Disk I/O must already be there, because Start claims the disk through it.
  return Has(controller, EFI_DISK_IO_PROTOCOL_GUID) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Collects the children from the first scheme that yields some, in the order El Torito, then GPT
// or MBR, and creates handles only afterwards, so an unpartitioned disk is released untouched.
EFI_STATUS PartitionDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *bio = nullptr, *dio = nullptr;
  if (Bs()->OpenProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &bio, image_, controller,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  EFI_STATUS s = OpenByDriver(controller, EFI_DISK_IO_PROTOCOL_GUID, &dio);
  if (EFI_ERROR(s)) return s;
  auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(bio);
  const uint32_t bs = blockIo->Media->BlockSize;
  storage::DiskBackingPtr disk = BlockIoBacking(blockIo);
  const dp::Bytes parent = dp::Copy(DevicePathOf(controller));

  struct Child {
    uint64_t startBlock, blocks;  // in the child's block size
    uint32_t blockSize;
    dp::Bytes node;
  };
  std::vector<Child> children;
  if (bs == storage::kCdSectorSize) {
    for (const auto &img : storage::ReadElTorito(*disk))
      children.push_back(
          {img.startSector, img.sizeInSectors, bs, nodes::CdRom(img.bootEntry, img.startSector, img.sizeInSectors)});
  }
  auto mbr = storage::ReadMbr(*disk, bs);
  // An El Torito result hides any partition table on the same disc. A protective MBR without a
  // readable GPT gives no children; its entries are not taken as partitions.
  if (children.empty() && mbr && mbr->protective) {
    if (auto gpt = storage::ReadGpt(*disk, bs)) {
      for (const auto &p : gpt->partitions) {
        uint8_t sig[16];
        // The partition's own GUID becomes the signature in its hard-drive node.
        std::memcpy(sig, &p.uniqueGuid, 16);
        children.push_back({p.firstLba, p.SizeInBlocks(), bs,
                            nodes::HardDrive(p.number, p.firstLba, p.SizeInBlocks(), sig,
                                             MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID)});
      }
    }
  } else if (children.empty() && mbr) {
    for (const auto &p : mbr->partitions) {
      uint8_t sig[16] = {};
      // An MBR signature is 4 bytes long; the other 12 bytes of the node's field stay zero.
      std::memcpy(sig, &mbr->diskSignature, 4);
      // A partition covering the whole disk is the disk itself, not a child.
      if (p.startLba == 0) continue;
      children.push_back(
          {p.startLba, p.sizeInBlocks, bs,
           nodes::HardDrive(p.number, p.startLba, p.sizeInBlocks, sig, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR)});
    }
  }
  if (children.empty()) {
    // Nothing to publish: leave the disk to a file system driver.
    Bs()->CloseProtocol(controller, &EFI_DISK_IO_PROTOCOL_GUID, image_, controller);
    return EFI_NOT_FOUND;
  }
  Manage(controller);
  Media whole;
  whole.backing = disk;
  whole.blockSize = bs;
  whole.removable = blockIo->Media->RemovableMedia;
  BlockDevice wholeDevice(whole);
  // Set before the partitions are derived, so that they are built from a device with the parent's
  // media id.
  wholeDevice.MediaInfo().MediaId = blockIo->Media->MediaId;
  for (const auto &c : children) {
    // The offset is in bytes: start block 2048 with 512-byte blocks begins at 1048576.
    auto part = std::make_unique<BlockDevice>(wholeDevice, c.startBlock * c.blockSize, c.blocks, c.blockSize);
    CreateChild(controller, EFI_DISK_IO_PROTOCOL_GUID, dp::Append(dp::AsPath(parent), c.node),
                {{&EFI_BLOCK_IO_PROTOCOL_GUID, part->BlockIo()}, {&EFI_BLOCK_IO2_PROTOCOL_GUID, part->BlockIo2()}});
    // Keeps the block device alive for as long as the driver, since the child's handle points to
    // its interfaces.
    partitions_.push_back(std::move(part));
  }
  return EFI_SUCCESS;
}

}  // namespace sim::devices
