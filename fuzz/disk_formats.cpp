// Disk bytes from anywhere: partition tables, El Torito catalogs and FAT
// volumes must be read without crashing or reading outside the disk. A FAT
// volume is looked for wherever a table or catalog points, as the partition
// driver and the file system driver would.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/storage/el_torito.h"
#include "sim/storage/fat_volume.h"
#include "sim/storage/gpt.h"
#include "sim/storage/mbr.h"

namespace {

void Walk(const sim::storage::FatVolume &fat, const sim::storage::FileEntry &dir, int depth, int &budget) {
  std::vector<sim::storage::FileEntry> entries;
  if (depth > 8 || EFI_ERROR(fat.List(dir, entries))) return;
  for (const auto &e : entries) {
    if (--budget < 0) return;
    if (e.IsDirectory()) {
      Walk(fat, e, depth + 1, budget);
    } else {
      uint8_t buf[4096];
      size_t done = 0;
      fat.Read(e, 0, buf, sizeof buf, &done);
      if (e.size > 100) fat.Read(e, e.size - 100, buf, 200, &done);
    }
  }
}

void MountAndWalk(const sim::storage::DiskBackingPtr &disk, uint64_t offset, uint64_t length, int &budget) {
  // Tables may claim any range; the volume must refuse what lies outside.
  if (auto fat = sim::storage::FatVolume::Mount(disk, offset, length)) {
    Walk(*fat, fat->Root(), 0, budget);
    fat->Info();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto disk = sim::storage::MakeMemoryDisk(std::vector<uint8_t>(data, data + size), true);
  int budget = 400;
  int volumes = 0;  // a few per disk, so that a long table stays cheap
  for (uint32_t blockSize : {512u, 4096u}) {
    if (auto gpt = sim::storage::ReadGpt(*disk, blockSize))
      for (const auto &p : gpt->partitions)
        if (volumes++ < 4) MountAndWalk(disk, p.firstLba * blockSize, p.SizeInBlocks() * blockSize, budget);
    if (auto mbr = sim::storage::ReadMbr(*disk, blockSize))
      for (const auto &p : mbr->partitions)
        if (volumes++ < 8) MountAndWalk(disk, p.startLba * blockSize, p.sizeInBlocks * blockSize, budget);
  }
  for (const auto &image : sim::storage::ReadElTorito(*disk))
    if (volumes++ < 10)
      MountAndWalk(disk, image.startSector * sim::storage::kCdSectorSize,
                   image.sizeInSectors * sim::storage::kCdSectorSize, budget);
  MountAndWalk(disk, 0, disk->Size(), budget);
  return 0;
}
