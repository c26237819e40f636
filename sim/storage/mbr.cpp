/*
 * Turns the partition table in block 0 into a flat list of partitions. ReadMbr checks the block,
 * then walks the four primary slots; a slot of extended type is replaced by the logical partitions
 * found along its EBR chain. Entries that do not fit are dropped without failing the call, and a
 * broken chain keeps what was found before the break.
 */
#include "sim/storage/mbr.h"

#include <set>

#include "sim/storage/little_endian.h"

namespace sim::storage {
namespace {

// More than any real disk uses; stops a looping or endless EBR chain.
constexpr int kMaxLogicalPartitions = 128;

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

struct RawEntry {
  bool bootable;
  uint8_t type;
  uint32_t start, size;
};
RawEntry EntryAt(const uint8_t *sector, int slot) {
  // Slots are 16 bytes each: slot 3 begins at 494 and ends right before the signature at 510.
  const uint8_t *e = sector + 446 + 16 * slot;
  return {e[0] == 0x80, e[4], Le32(e + 8), Le32(e + 12)};
}

}  // namespace

std::optional<MbrTable> ReadMbr(const DiskBacking &disk, uint32_t blockSize) {
  // Fixed offsets up to 511 are read below, so a smaller block would be overrun.
  if (blockSize < 512) return std::nullopt;
  const uint64_t blocks = disk.Size() / blockSize;
  std::vector<uint8_t> sector(blockSize);
  if (blocks == 0 || !disk.Read(0, sector.data(), blockSize)) return std::nullopt;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return std::nullopt;
  MbrTable table;
  table.diskSignature = Le32(sector.data() + 440);
  // With 1000 blocks, start 900 takes size 100 but not 101. Testing start first keeps the
  // subtraction from wrapping below zero.
  auto fits = [&](uint64_t start, uint64_t size) {
    return size != 0 && start != 0 && start <= blocks && size <= blocks - start;
  };

  for (int slot = 0; slot < 4; ++slot) {
    RawEntry e = EntryAt(sector.data(), slot);
    if (e.type == 0) continue;
    if (e.type == kMbrProtectiveType) {
      table.protective = true;
      continue;
    }
    if (!fits(e.start, e.size)) continue;
    if (!IsExtended(e.type)) {
      table.partitions.push_back({static_cast<uint32_t>(slot + 1), e.type, e.bootable, e.start, e.size});
      continue;
    }
    // Each EBR describes one logical partition relative to itself and links
    // to the next EBR relative to the extended partition's start. Every EBR
    // and logical partition must stay inside the extended partition.
    const uint64_t extStart = e.start, extEnd = e.start + e.size;
    uint64_t ebr = extStart;
    std::set<uint64_t> seen;
    std::vector<uint8_t> ebrSector(blockSize);
    uint32_t number = 5;
    // The set both counts the EBRs visited and ends a loop, since insert fails on a block already
    // seen.
    while (seen.size() < kMaxLogicalPartitions && ebr >= extStart && ebr < extEnd && seen.insert(ebr).second) {
      if (!disk.Read(ebr * blockSize, ebrSector.data(), blockSize)) break;
      if (ebrSector[510] != 0x55 || ebrSector[511] != 0xAA) break;
      RawEntry logical = EntryAt(ebrSector.data(), 0);
      // An empty or ill-fitting entry uses up no number and does not end the chain.
      if (logical.type != 0 && logical.size != 0) {
        uint64_t start = ebr + logical.start;
        if (logical.start != 0 && start < extEnd && logical.size <= extEnd - start)
          table.partitions.push_back({number++, logical.type, logical.bootable, start, logical.size});
      }
      RawEntry link = EntryAt(ebrSector.data(), 1);
      if (!IsExtended(link.type) || link.start == 0) break;
      // With extStart 2048, a link of 4096 leads to block 6144, wherever the current EBR lies.
      ebr = extStart + link.start;
    }
  }
  return table;
}

}  // namespace sim::storage
