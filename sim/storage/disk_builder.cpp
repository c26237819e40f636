/*
 * Turns a disk description into a complete image in memory. After checking the geometry it walks
 * the partitions in order, places each one, copies in its FAT volume and records it in a GPT entry
 * or an MBR slot. GPT entries are gathered in a separate buffer and written to both ends of the
 * disk after the loop, because both headers carry the CRC of the finished array. A failed check
 * returns nullopt, with a message if the caller gave a place for it.
 */
#include "sim/storage/disk_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/host_io/file_reader.h"
#include "sim/storage/crc32.h"
#include "sim/storage/little_endian.h"

namespace sim::storage {
namespace {

constexpr uint32_t kGptEntries = 128;
constexpr uint32_t kGptEntrySize = 128;

// Slot must be 0 to 3: slot 3 ends at byte 510, right where the boot signature begins. Starts and
// sizes too large for 32 bits are stored as 0xFFFFFFFF rather than truncated.
void WriteMbrEntry(uint8_t *sector, int slot, bool bootable, uint8_t type, uint64_t start, uint64_t size) {
  uint8_t *e = sector + 446 + 16 * slot;
  e[0] = bootable ? 0x80 : 0x00;
  // CHS fields saturate, as for any disk past 8 GiB; LBA fields are used.
  e[1] = 0xFE;
  e[2] = 0xFF;
  e[3] = 0xFF;
  e[4] = type;
  e[5] = 0xFE;
  e[6] = 0xFF;
  e[7] = 0xFF;
  PutLe32(e + 8, static_cast<uint32_t>(std::min<uint64_t>(start, 0xFFFFFFFF)));
  PutLe32(e + 12, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFF)));
}

void WriteGptHeader(uint8_t *block, uint64_t myLba, uint64_t altLba, uint64_t firstUsable, uint64_t lastUsable,
                    const EFI_GUID &diskGuid, uint64_t entryLba, uint32_t entryCrc) {
  std::memcpy(block, "EFI PART", 8);
  PutLe32(block + 8, 0x00010000);
  PutLe32(block + 12, 92);
  PutLe64(block + 24, myLba);
  PutLe64(block + 32, altLba);
  PutLe64(block + 40, firstUsable);
  PutLe64(block + 48, lastUsable);
  PutGuid(block + 56, diskGuid);
  PutLe64(block + 72, entryLba);
  PutLe32(block + 80, kGptEntries);
  PutLe32(block + 84, kGptEntrySize);
  PutLe32(block + 88, entryCrc);
  // The header CRC covers its own field, which has to be zero during the calculation, so this
  // comes after all other fields are set.
  PutLe32(block + 16, 0);
  PutLe32(block + 16, Crc32(block, 92));
}

}  // namespace

bool LoadHostFile(const std::string &hostPath, std::vector<uint8_t> &out, std::string *error) {
  auto bytes = host_io::ReadHostFile(hostPath, host_io::kImageFile, error);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

std::optional<std::vector<uint8_t>> BuildDisk(const DiskSpec &spec, std::string *error) {
  auto fail = [&](std::string message) -> std::optional<std::vector<uint8_t>> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  const uint32_t bs = spec.blockSize;
  // A power of two shares no bits with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // not.
  if (bs < 512 || (bs & (bs - 1)) != 0) return fail("block size must be a power of two of at least 512");
  const uint64_t blocks = spec.sizeBytes / bs;
  const bool gpt = spec.scheme == PartitionScheme::Gpt;
  // The array takes 16384 bytes, which is 32 blocks of 512 or 4 blocks of 4096.
  const uint64_t entryBlocks = (kGptEntries * kGptEntrySize + bs - 1) / bs;
  // Besides the two arrays, GPT needs the protective MBR, two headers and at least one usable
  // block: 68 blocks at 512 bytes each.
  if (blocks < (gpt ? 2 * entryBlocks + 4 : 2)) return fail("disk too small");
  if (!gpt && spec.partitions.size() > 4) return fail("an MBR holds at most four partitions");
  if (gpt && spec.partitions.size() > kGptEntries) return fail("too many partitions");
  const uint64_t firstUsable = gpt ? 2 + entryBlocks : 1;
  // The backup array and backup header sit behind the usable area. A 64 MiB disk with 512-byte
  // blocks has 131072 blocks, so the usable ones run from 34 to 131038.
  const uint64_t lastUsable = gpt ? blocks - 2 - entryBlocks : blocks - 1;
  const uint64_t align = std::max<uint64_t>(1, (1u << 20) / bs);

  std::vector<uint8_t> image(blocks * bs, 0);
  std::vector<uint8_t> entries(kGptEntries * kGptEntrySize, 0);
  uint8_t *mbr = image.data();
  uint64_t next = firstUsable;
  for (size_t i = 0; i < spec.partitions.size(); ++i) {
    const PartitionSpec &p = spec.partitions[i];
    // Only automatic placement is aligned; an explicit start is taken as given. With 512-byte
    // blocks align is 2048, so a first partition moves from block 34 to 2048.
    uint64_t start = p.startLba ? p.startLba : (next + align - 1) / align * align;
    if (start < firstUsable || start > lastUsable)
      return fail("partition " + std::to_string(i + 1) + " starts outside the disk");
    uint64_t size = p.sizeBytes ? (p.sizeBytes + bs - 1) / bs : lastUsable - start + 1;
    if (size == 0 || size > lastUsable - start + 1) return fail("partition " + std::to_string(i + 1) + " does not fit");
    // Partitions must be listed in ascending disk order, since each start is compared only with
    // the end of the previous one. Gaps are allowed.
    if (start < next) return fail("partition " + std::to_string(i + 1) + " overlaps the one before");
    next = start + size;

    if (p.format) {
      FatLayout layout = p.fat;
      // Placement decides these three fields, overriding whatever the description's layout holds.
      layout.sizeBytes = size * bs;
      layout.bytesPerSector = bs;
      layout.hiddenSectors = start;
      auto fat = BuildFatVolume(layout, p.files, error);
      if (!fat) return fail("partition " + std::to_string(i + 1) + ": " + (error ? *error : std::string()));
      std::memcpy(image.data() + start * bs, fat->data(), fat->size());
    }
    if (gpt) {
      uint8_t *e = entries.data() + i * kGptEntrySize;
      EFI_GUID unique = p.uniqueGuid;
      if (unique == EFI_GUID{}) {
        unique = spec.diskGuid;
        // Adding the slot number, counted from 1, gives each derived GUID a different first field.
        unique.Data1 += static_cast<UINT32>(i + 1);
      }
      PutGuid(e, p.typeGuid);
      PutGuid(e + 16, unique);
      PutLe64(e + 32, start);
      // GPT stores the last block inclusively, hence the minus one.
      PutLe64(e + 40, start + size - 1);
      // The name field holds 36 UTF-16 units, filling the entry from byte 56 to 128; longer names
      // are cut.
      for (size_t c = 0; c < p.name.size() && c < 36; ++c) PutLe16(e + 56 + 2 * c, p.name[c]);
    } else {
      WriteMbrEntry(mbr, static_cast<int>(i), p.bootable, p.mbrType, start, size);
    }
  }
  if (gpt) {
    WriteMbrEntry(mbr, 0, false, 0xEE, 1, blocks - 1);
    uint32_t entryCrc = Crc32(entries.data(), entries.size());
    std::memcpy(image.data() + 2 * bs, entries.data(), entries.size());
    std::memcpy(image.data() + (lastUsable + 1) * bs, entries.data(), entries.size());
    // The two headers name each other as alternate and point at their own copy of the array, so
    // their header CRCs differ while the array CRC is shared.
    WriteGptHeader(image.data() + bs, 1, blocks - 1, firstUsable, lastUsable, spec.diskGuid, 2, entryCrc);
    WriteGptHeader(image.data() + (blocks - 1) * bs, blocks - 1, 1, firstUsable, lastUsable, spec.diskGuid,
                   lastUsable + 1, entryCrc);
  } else {
    PutLe32(mbr + 440, spec.mbrSignature);
  }
  // The signature stays at bytes 510 and 511 even when blocks are larger than 512 bytes.
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return image;
}

}  // namespace sim::storage
