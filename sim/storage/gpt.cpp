#include "sim/storage/gpt.h"

#include "sim/storage/crc32.h"
#include "sim/storage/little_endian.h"

namespace sim::storage {
namespace {

constexpr uint64_t kSignature = 0x5452415020494645ull;  // "EFI PART"
constexpr uint32_t kMinHeaderSize = 92;
// Far above any real table (128 entries of 128 bytes); bounds the allocation
// a hostile header can ask for.
constexpr uint64_t kMaxEntryArrayBytes = 4u << 20;

struct Header {
  uint64_t myLba, alternateLba, firstUsable, lastUsable, entryLba;
  uint32_t entryCount, entrySize, entryCrc;
  EFI_GUID diskGuid;
};

// A header is taken only when every field that locates data is consistent
// with the disk; the entry array is then read and its CRC checked.
std::optional<Header> ReadHeader(const DiskBacking &disk, uint32_t blockSize, uint64_t lba,
                                 std::vector<uint8_t> &entries) {
  const uint64_t blocks = disk.Size() / blockSize;
  if (blockSize < 512 || lba >= blocks) return std::nullopt;
  std::vector<uint8_t> block(blockSize);
  if (!disk.Read(lba * blockSize, block.data(), blockSize)) return std::nullopt;
  const uint8_t *b = block.data();
  if (Le64(b) != kSignature) return std::nullopt;
  uint32_t headerSize = Le32(b + 12);
  if (headerSize < kMinHeaderSize || headerSize > blockSize) return std::nullopt;
  uint32_t storedCrc = Le32(b + 16);
  PutLe32(block.data() + 16, 0);
  if (Crc32(b, headerSize) != storedCrc) return std::nullopt;
  Header h{Le64(b + 24), Le64(b + 32), Le64(b + 40), Le64(b + 48),  Le64(b + 72),
           Le32(b + 80), Le32(b + 84), Le32(b + 88), GuidAt(b + 56)};
  if (h.myLba != lba) return std::nullopt;
  if (h.entrySize < 128 || (h.entrySize & (h.entrySize - 1)) != 0) return std::nullopt;
  if (h.firstUsable > h.lastUsable || h.lastUsable >= blocks) return std::nullopt;
  uint64_t arrayBytes = static_cast<uint64_t>(h.entryCount) * h.entrySize;
  if (arrayBytes == 0 || arrayBytes > kMaxEntryArrayBytes) return std::nullopt;
  if (h.entryLba >= blocks || h.entryLba == lba) return std::nullopt;
  if (h.entryLba > UINT64_MAX / blockSize || !disk.InRange(h.entryLba * blockSize, arrayBytes)) return std::nullopt;
  entries.resize(arrayBytes);
  if (!disk.Read(h.entryLba * blockSize, entries.data(), arrayBytes)) return std::nullopt;
  if (Crc32(entries.data(), arrayBytes) != h.entryCrc) return std::nullopt;
  return h;
}

}  // namespace

std::optional<GptTable> ReadGpt(const DiskBacking &disk, uint32_t blockSize) {
  if (blockSize < 512 || disk.Size() / blockSize < 3) return std::nullopt;
  const uint64_t lastLba = disk.Size() / blockSize - 1;
  std::vector<uint8_t> primaryEntries, backupEntries;
  auto primary = ReadHeader(disk, blockSize, 1, primaryEntries);
  // The primary names where its backup lives; a damaged primary leaves the
  // last block, where partitioning tools put it.
  uint64_t backupLba = primary && primary->alternateLba <= lastLba ? primary->alternateLba : lastLba;
  auto backup = ReadHeader(disk, blockSize, backupLba, backupEntries);
  if (!backup && backupLba != lastLba) backup = ReadHeader(disk, blockSize, lastLba, backupEntries);
  if (!primary && !backup) return std::nullopt;

  const Header &h = primary ? *primary : *backup;
  const std::vector<uint8_t> &entries = primary ? primaryEntries : backupEntries;
  GptTable table;
  table.diskGuid = h.diskGuid;
  table.firstUsableLba = h.firstUsable;
  table.lastUsableLba = h.lastUsable;
  table.primaryValid = primary.has_value();
  table.backupValid = backup.has_value();
  for (uint32_t i = 0; i < h.entryCount; ++i) {
    const uint8_t *e = entries.data() + static_cast<size_t>(i) * h.entrySize;
    GptPartition p;
    p.typeGuid = GuidAt(e);
    if (p.typeGuid == EFI_GUID{}) continue;
    p.number = i + 1;
    p.uniqueGuid = GuidAt(e + 16);
    p.firstLba = Le64(e + 32);
    p.lastLba = Le64(e + 40);
    p.attributes = Le64(e + 48);
    // An entry outside the usable area would expose the tables themselves
    // (or bytes past the disk) as a partition; firmware ignores it.
    if (p.firstLba > p.lastLba || p.firstLba < h.firstUsable || p.lastLba > h.lastUsable) continue;
    for (int c = 0; c < 36; ++c) {
      char16_t ch = Le16(e + 56 + 2 * c);
      if (ch == 0) break;
      p.name.push_back(ch);
    }
    table.partitions.push_back(std::move(p));
  }
  return table;
}

}  // namespace sim::storage
