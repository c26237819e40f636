// Disk bytes from anywhere: partition tables, El Torito catalogs and FAT
// volumes must be read without crashing or reading outside the disk.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto disk = sim::storage::MakeMemoryDisk(std::vector<uint8_t>(data, data + size), true);
  for (uint32_t blockSize : {512u, 4096u}) {
    sim::storage::ReadGpt(*disk, blockSize);
    sim::storage::ReadMbr(*disk, blockSize);
  }
  sim::storage::ReadElTorito(*disk);
  if (auto fat = sim::storage::FatVolume::Mount(disk, 0, disk->Size())) {
    int budget = 200;
    Walk(*fat, fat->Root(), 0, budget);
    fat->Info();
  }
  return 0;
}
