/*
 * Reads FAT volumes from a disk region without changing them. Mount checks the boot sector,
 * derives the type and the absolute disk offsets, and loads the first FAT copy into memory; the
 * other methods depend on the limits it established. List and Read turn a first cluster into a
 * full cluster list with Chain, which follows NextCluster links, and then read those clusters from
 * the disk. ParseDirectory turns raw directory bytes into FileEntry values, whose first cluster
 * and size feed later List and Read calls.
 */
#include "sim/storage/fat_volume.h"

#include <algorithm>
#include <cstring>

#include "sim/storage/little_endian.h"
#include "uefi/protocol/simple_file_system.h"

namespace sim::storage {
namespace {

// The long-name value includes the volume-id bit, so an entry has to be tested for a long name
// before it is tested for a label.
constexpr uint8_t kAttrReadOnly = 0x01, kAttrVolumeId = 0x08, kAttrDirectory = 0x10, kAttrLongName = 0x0F;
// Bounds what a hostile boot sector can make us hold in memory.
constexpr uint64_t kMaxFatBytes = 256u << 20;
constexpr uint64_t kMaxDirectoryBytes = 2u << 20;  // 65536 entries, the FAT limit

// Unpacks the date as 7 bits of years since 1980, 4 of month and 5 of day: 0x5821 is 44, 1, 1, or
// 2024-01-01. Seconds are stored in units of two. A zero date means no time was recorded and gives
// an all-zero EFI_TIME.
EFI_TIME DosTime(uint16_t date, uint16_t time) {
  EFI_TIME t{};
  if (date == 0) return t;
  t.Year = static_cast<UINT16>(1980 + (date >> 9));
  t.Month = static_cast<UINT8>((date >> 5) & 0x0F);
  t.Day = static_cast<UINT8>(date & 0x1F);
  t.Hour = static_cast<UINT8>(time >> 11);
  t.Minute = static_cast<UINT8>((time >> 5) & 0x3F);
  t.Second = static_cast<UINT8>((time & 0x1F) * 2);
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return t;
}

// Has to match the sum stored by whatever wrote the long entries; it covers the 11 raw bytes,
// padding included, before any case change.
uint8_t ShortNameChecksum(const uint8_t *name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
  return sum;
}

std::u16string ShortName(const uint8_t *e) {
  // Byte 12 bits 3 and 4: base and extension stored in lower case, as
  // written by systems that avoid long entries for such names.
  bool lowerBase = e[12] & 0x08, lowerExt = e[12] & 0x10;
  auto part = [](const uint8_t *p, int n, bool lower) {
    std::u16string s;
    for (int i = 0; i < n; ++i) {
      uint8_t c = p[i];
      // A name that really starts with 0xE5 is stored with 0x05, since 0xE5 in that place marks a
      // deleted entry.
      if (i == 0 && c == 0x05) c = 0xE5;
      s.push_back(static_cast<char16_t>(lower && c >= 'A' && c <= 'Z' ? c + 0x20 : c));
    }
    while (!s.empty() && s.back() == u' ') s.pop_back();
    return s;
  };
  std::u16string name = part(e, 8, lowerBase);
  std::u16string ext = part(e + 8, 3, lowerExt);
  if (!ext.empty()) name += u"." + ext;
  return name;
}

}  // namespace

std::shared_ptr<FatVolume> FatVolume::Mount(DiskBackingPtr disk, uint64_t offset, uint64_t length) {
  uint8_t bs[512];
  if (!disk || length < sizeof bs || !disk->InRange(offset, length) || !disk->Read(offset, bs, sizeof bs))
    return nullptr;
  if (bs[510] != 0x55 || bs[511] != 0xAA) return nullptr;
  uint32_t bps = Le16(bs + 11), spc = bs[13], reserved = Le16(bs + 14), fats = bs[16];
  uint32_t rootEntries = Le16(bs + 17);
  // A zero 16-bit count means that the value is in the 32-bit field; the FAT size below works the
  // same way.
  uint64_t total = Le16(bs + 19) ? Le16(bs + 19) : Le32(bs + 32);
  uint64_t fatSectors = Le16(bs + 22) ? Le16(bs + 22) : Le32(bs + 36);
  if ((bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) || spc == 0 || (spc & (spc - 1)) != 0 ||
      reserved == 0 || fats == 0 || fatSectors == 0 || total == 0)
    return nullptr;
  if (total * bps > length) return nullptr;
  uint64_t rootDirSectors = (static_cast<uint64_t>(rootEntries) * 32 + bps - 1) / bps;
  uint64_t meta = reserved + fats * fatSectors + rootDirSectors;
  if (meta >= total) return nullptr;
  uint64_t clusters = (total - meta) / spc;

  auto v = std::shared_ptr<FatVolume>(new FatVolume());
  // Only the cluster count decides the type, not the type text in the boot sector: 4084 clusters
  // are FAT12, 4085 are FAT16.
  v->type_ = clusters < 4085 ? FatType::Fat12 : clusters < 65525 ? FatType::Fat16 : FatType::Fat32;
  // A FAT32 root is an ordinary cluster chain and has no fixed entries, while FAT12/16 cannot do
  // without them.
  if (v->type_ == FatType::Fat32 && (rootEntries != 0 || clusters > 0x0FFFFFF5)) return nullptr;
  if (v->type_ != FatType::Fat32 && rootEntries == 0) return nullptr;
  // The FAT must have an entry for every cluster.
  uint64_t needed = v->type_ == FatType::Fat12   ? (clusters + 2) * 3 / 2 + 1
                    : v->type_ == FatType::Fat16 ? (clusters + 2) * 2
                                                 : (clusters + 2) * 4;
  uint64_t fatBytes = fatSectors * bps;
  // NextCluster indexes fat_ without a bounds check and relies on this test.
  if (fatBytes > kMaxFatBytes || needed > fatBytes) return nullptr;
  // The parameter is empty after this move, so later reads go through v->disk_.
  v->disk_ = std::move(disk);
  v->offset_ = offset;
  v->bytesPerSector_ = bps;
  v->clusterSize_ = bps * spc;
  v->clusterCount_ = static_cast<uint32_t>(clusters);
  v->totalBytes_ = total * bps;
  v->rootDirOffset_ = offset + (reserved + fats * fatSectors) * bps;
  v->rootDirBytes_ = static_cast<uint32_t>(rootEntries * 32);
  v->dataOffset_ = offset + meta * bps;
  const uint8_t *labelField = bs + 43;
  if (v->type_ == FatType::Fat32) {
    // The top four bits of a FAT32 cluster number are reserved and ignored.
    v->rootCluster_ = Le32(bs + 44) & 0x0FFFFFFF;
    if (v->rootCluster_ < 2 || v->rootCluster_ >= clusters + 2) return nullptr;
    labelField = bs + 71;
  }
  v->fat_.resize(fatBytes);
  if (!v->disk_->Read(offset + static_cast<uint64_t>(reserved) * bps, v->fat_.data(), fatBytes)) return nullptr;
  for (int i = 0; i < 11; ++i) v->label_.push_back(labelField[i]);
  while (!v->label_.empty() && v->label_.back() == u' ') v->label_.pop_back();
  if (v->label_ == u"NO NAME") v->label_.clear();
  return v;
}

// Returns the FAT entry of a cluster, which must be below clusterCount_ + 2. Bad and end marks are
// widened to their 28-bit form so that Chain needs one set of limits: FAT12 0xFF8 and FAT16 0xFFF8
// both become 0x0FFFFFF8.
uint32_t FatVolume::NextCluster(uint32_t cluster) const {
  switch (type_) {
    case FatType::Fat12: {
      uint32_t at = cluster + cluster / 2;
      uint16_t pair = Le16(fat_.data() + at);
      uint32_t v = (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
      return v >= 0x0FF7 ? v | 0x0FFFF000 : v;
    }
    case FatType::Fat16: {
      uint32_t v = Le16(fat_.data() + cluster * 2);
      return v >= 0xFFF7 ? v | 0x0FFF0000 : v;
    }
    case FatType::Fat32:
      return Le32(fat_.data() + cluster * 4) & 0x0FFFFFFF;
  }
  return 0;
}

EFI_STATUS FatVolume::Chain(uint32_t first, std::vector<uint32_t> &out) const {
  out.clear();
  uint32_t c = first;
  while (true) {
    // Tested before NextCluster, which trusts its argument. A first cluster of 0 also fails here,
    // so callers handle empty files and the fixed root themselves.
    if (c < 2 || c >= clusterCount_ + 2) return EFI_VOLUME_CORRUPTED;
    // A chain longer than the volume has clusters revisits one: a loop.
    if (out.size() >= clusterCount_) return EFI_VOLUME_CORRUPTED;
    out.push_back(c);
    uint32_t next = NextCluster(c);
    if (next >= 0x0FFFFFF8) return EFI_SUCCESS;
    c = next;  // free (0), reserved (1) and bad (0x0FFFFFF7) links fail the check above
  }
}

uint64_t FatVolume::ClusterOffset(uint32_t cluster) const {
  // Data starts at cluster 2; a smaller number would wrap around in the subtraction.
  return dataOffset_ + static_cast<uint64_t>(cluster - 2) * clusterSize_;
}

FileEntry FatVolume::Root() const {
  FileEntry root;
  // On FAT12/16 the first cluster stays 0, which List takes to mean the fixed root area.
  root.attributes = EFI_FILE_DIRECTORY;
  root.firstCluster = rootCluster_;
  return root;
}

// Appends to out without clearing it. Long-name pieces are collected until the short entry they
// precede; expectSeq is the next piece number due and reaches 0 when the name is complete. A
// broken sequence drops the long name but not the file, which then appears under its short name.
EFI_STATUS FatVolume::ParseDirectory(const std::vector<uint8_t> &bytes, std::vector<FileEntry> &out) const {
  std::u16string longName;
  int expectSeq = 0;
  uint8_t longSum = 0;
  for (size_t off = 0; off + 32 <= bytes.size(); off += 32) {
    const uint8_t *e = bytes.data() + off;
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5) {
      longName.clear();
      expectSeq = 0;
      continue;
    }
    if ((e[11] & 0x3F) == kAttrLongName) {
      // Five bits limit the number to 31, so the buffer holds at most 403 characters.
      int seq = e[0] & 0x1F;
      if (e[0] & 0x40) {
        // The last piece comes first; pieces count down to 1.
        longName.assign(static_cast<size_t>(seq) * 13, u'\0');
        expectSeq = seq;
        longSum = e[13];
      }
      if (seq == 0 || seq != expectSeq || e[13] != longSum) {
        longName.clear();
        expectSeq = 0;
        continue;
      }
      static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (int k = 0; k < 13; ++k) longName[static_cast<size_t>(seq - 1) * 13 + k] = Le16(e + kOffsets[k]);
      --expectSeq;
      continue;
    }
    // Pieces left over from another file are caught by the checksum, even when their sequence is
    // complete.
    bool haveLong = !longName.empty() && expectSeq == 0 && ShortNameChecksum(e) == longSum;
    if (e[11] & kAttrVolumeId) {
      longName.clear();
      continue;
    }
    FileEntry f;
    if (haveLong) {
      // A name that fills its last piece has no zero; find then returns npos and substr takes the
      // whole name.
      size_t end = longName.find(u'\0');
      f.name = longName.substr(0, end);
      while (!f.name.empty() && f.name.back() == 0xFFFF) f.name.pop_back();
    } else {
      f.name = ShortName(e);
    }
    longName.clear();
    expectSeq = 0;
    // Leaving out the dot entries keeps a recursive walk from going back up the tree.
    if (f.name == u"." || f.name == u"..") continue;
    f.attributes = e[11] & EFI_FILE_VALID_ATTR;
    if (e[11] & kAttrReadOnly) f.attributes |= EFI_FILE_READ_ONLY;
    // The high half counts only on FAT32; on FAT12/16 those two bytes are ignored.
    f.firstCluster = Le16(e + 26) | (type_ == FatType::Fat32 ? static_cast<uint32_t>(Le16(e + 20)) << 16 : 0);
    f.size = (e[11] & kAttrDirectory) ? 0 : Le32(e + 28);
    // Rounds up to whole clusters: 1300 bytes in 512-byte clusters give 1536, and 0 stays 0.
    f.physicalSize = (f.size + clusterSize_ - 1) / clusterSize_ * clusterSize_;
    f.createTime = DosTime(Le16(e + 16), Le16(e + 14));
    f.accessTime = DosTime(Le16(e + 18), 0);
    f.modifyTime = DosTime(Le16(e + 24), Le16(e + 22));
    out.push_back(std::move(f));
  }
  return EFI_SUCCESS;
}

EFI_STATUS FatVolume::List(const FileEntry &dir, std::vector<FileEntry> &out) const {
  if (!dir.IsDirectory()) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> bytes;
  // On FAT32 this calls List once more at most, because Mount accepts only root clusters from 2
  // up.
  if (dir.firstCluster == 0) {
    // A ".." entry of a first-level directory also points at cluster 0.
    if (type_ == FatType::Fat32) return List(Root(), out);
    bytes.resize(rootDirBytes_);
    if (!disk_->Read(rootDirOffset_, bytes.data(), bytes.size())) return EFI_DEVICE_ERROR;
  } else {
    std::vector<uint32_t> chain;
    EFI_STATUS s = Chain(dir.firstCluster, chain);
    if (EFI_ERROR(s)) return s;
    // Checked before the buffer is sized, so a long chain cannot force a large allocation.
    if (static_cast<uint64_t>(chain.size()) * clusterSize_ > kMaxDirectoryBytes) return EFI_VOLUME_CORRUPTED;
    bytes.resize(chain.size() * clusterSize_);
    for (size_t i = 0; i < chain.size(); ++i)
      if (!disk_->Read(ClusterOffset(chain[i]), bytes.data() + i * clusterSize_, clusterSize_)) return EFI_DEVICE_ERROR;
  }
  return ParseDirectory(bytes, out);
}

EFI_STATUS FatVolume::Read(const FileEntry &file, uint64_t offset, void *buffer, size_t length, size_t *done) const {
  *done = 0;
  if (file.IsDirectory()) return EFI_INVALID_PARAMETER;
  // Reading at or past the end succeeds with no bytes. Empty files also leave here, before Chain
  // would reject their first cluster 0.
  if (offset >= file.size || length == 0) return EFI_SUCCESS;
  uint64_t want = std::min<uint64_t>(length, file.size - offset);
  std::vector<uint32_t> chain;
  EFI_STATUS s = Chain(file.firstCluster, chain);
  if (EFI_ERROR(s)) return s;
  // The chain must cover the size the directory entry claims.
  if (static_cast<uint64_t>(chain.size()) * clusterSize_ < file.size) return EFI_VOLUME_CORRUPTED;
  auto *out = static_cast<uint8_t *>(buffer);
  uint64_t pos = offset;
  while (*done < want) {
    uint64_t index = pos / clusterSize_, within = pos % clusterSize_;
    // Each piece stops at a cluster boundary, as the next cluster may lie elsewhere. With 512-byte
    // clusters, 600 bytes from offset 500 are read as 12, 512 and 76. If a piece fails, *done
    // still counts the ones before it.
    size_t n = static_cast<size_t>(std::min<uint64_t>(clusterSize_ - within, want - *done));
    if (!disk_->Read(ClusterOffset(chain[index]) + within, out + *done, n)) return EFI_DEVICE_ERROR;
    *done += n;
    pos += n;
  }
  return EFI_SUCCESS;
}

VolumeInfo FatVolume::Info() const {
  VolumeInfo info;
  info.label = label_;
  info.volumeSize = totalBytes_;
  info.blockSize = bytesPerSector_;
  // Free space is counted from the loaded FAT on each call, where an entry of 0 means free;
  // entries 0 and 1 describe no cluster and are skipped.
  uint64_t freeClusters = 0;
  for (uint32_t c = 2; c < clusterCount_ + 2; ++c)
    if (NextCluster(c) == 0) ++freeClusters;
  info.freeSpace = freeClusters * clusterSize_;
  return info;
}

}  // namespace sim::storage
