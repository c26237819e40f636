/*
 * Turns a list of paths and contents into a FAT12, FAT16 or FAT32 volume on a disk. WriteFatVolume
 * works in strict phases: Fit chooses the geometry, the paths become a tree of Nodes, place gives
 * the nodes short names and clusters, and write turns the tree into directory entries and data.
 * Later phases rely on what earlier ones stored in the Nodes and in the in-memory FAT. No disk
 * write happens before placement and the range check succeed, so a volume that cannot be laid out
 * leaves the disk as it was.
 */
#include "sim/storage/fat_builder.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "sim/storage/little_endian.h"
#include "sim/storage/volume.h"

namespace sim::storage {
namespace {

// 2024-01-01 00:00:00: fixed, so built images are reproducible.
constexpr uint16_t kDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
constexpr uint16_t kTime = 0;

// One file or directory of the tree. A parent owns its children, while file contents stay in the
// caller's FatFile list, which must outlive the tree.
struct Node {
  std::u16string name;
  bool directory = false;
  const std::vector<uint8_t> *bytes = nullptr;
  std::vector<std::unique_ptr<Node>> children;
  // Space-padded base (8) and extension (3) without the dot, as stored on disk.
  uint8_t shortName[11];
  bool needsLong = false;
  // Stays 0 for an empty file and for the fixed FAT12/16 root, which own no clusters.
  uint32_t firstCluster = 0;
  uint32_t clusters = 0;
};

struct Geometry {
  int bits;
  // fatSectors is the size of one FAT copy; clusters counts data clusters only, so the FAT holds
  // clusters + 2 entries.
  uint32_t spc, reserved, rootEntries, fatSectors, clusters;
  uint64_t total;
};

// Tries cluster sizes from one sector upward and returns the first whose cluster count suits the
// requested type. For 2880 sectors of 512 bytes and FAT12, one sector per cluster starts from a
// one-sector FAT, giving 2845 clusters that need 9 FAT sectors; the next round gives 2829
// clusters, which still need 9, so the values settle, and 2829 is below 4085.
std::optional<Geometry> Fit(uint64_t totalSectors, uint32_t bps, int bits) {
  for (uint32_t spc = 1; spc <= 128; spc *= 2) {
    if (static_cast<uint64_t>(spc) * bps > 65536) break;
    Geometry g{bits, spc, bits == 32 ? 32u : 1u, bits == 32 ? 0u : 512u, 1, 0, totalSectors};
    uint32_t rootSectors = (g.rootEntries * 32 + bps - 1) / bps;
    // The FAT size depends on the cluster count, which depends on the FAT
    // size: iterate to the fixed point.
    for (int iter = 0; iter < 8; ++iter) {
      uint64_t meta = g.reserved + 2ull * g.fatSectors + rootSectors;
      if (meta >= totalSectors) break;
      uint64_t clusters = (totalSectors - meta) / spc;
      // The two extra entries are the reserved numbers 0 and 1. FAT12 adds a byte because its
      // 12-bit entries can end in the middle of one.
      uint64_t fatBytes = (clusters + 2) * bits / 8 + (bits == 12 ? 1 : 0);
      g.fatSectors = static_cast<uint32_t>((fatBytes + bps - 1) / bps);
      g.clusters = static_cast<uint32_t>(clusters);
    }
    uint64_t meta = g.reserved + 2ull * g.fatSectors + rootSectors;
    if (meta >= totalSectors) continue;
    uint64_t clusters = (totalSectors - meta) / spc;
    // The loop may stop before it settles, so the FAT is checked to cover the clusters recomputed
    // here.
    if (clusters + 2 > static_cast<uint64_t>(g.fatSectors) * bps * 8 / bits) continue;
    g.clusters = static_cast<uint32_t>(clusters);
    // Readers take the FAT type from the cluster count, as FatVolume::Mount does; a count outside
    // its range would be read as another type.
    bool ok = bits == 12   ? clusters < 4085 && clusters >= 1
              : bits == 16 ? clusters >= 4085 && clusters < 65525
                           : clusters >= 65525 && clusters < 0x0FFFFFF5;
    if (ok) return g;
  }
  return std::nullopt;
}

// Lower-case letters, spaces and dots are refused, so a name containing them in base or extension
// is not plain and gets long entries.
bool IsShortNameChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return true;
  if (c >= u'0' && c <= u'9') return true;
  return std::u16string_view(u"$%'-_@~`!(){}^#&").find(c) != std::u16string_view::npos;
}

// A name stays short when it is already an upper-case 8.3 name; otherwise
// a basis name with a numeric tail, unique in its directory, backs the long
// entries.
void MakeShortName(Node &n, std::set<std::string> &used) {
  std::u16string name = n.name;
  size_t dot = name.rfind(u'.');
  std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
  std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
  bool plain = !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
               std::all_of(base.begin(), base.end(), IsShortNameChar) &&
               std::all_of(ext.begin(), ext.end(), IsShortNameChar) && (dot == std::u16string::npos || !ext.empty());
  // Drops spaces and dots, upper-cases ASCII letters and replaces other disallowed characters with
  // an underscore. The base "my file.v1" becomes MYFILEV1.
  auto clean = [](const std::u16string &s, size_t max) {
    std::string out;
    for (char16_t c : s) {
      if (out.size() == max) break;
      if (c == u' ' || c == u'.') continue;
      char16_t u = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
      out.push_back(IsShortNameChar(u) ? static_cast<char>(u) : '_');
    }
    return out;
  };
  std::string b = clean(base, 8), e = clean(ext, 3);
  if (b.empty()) b = "_";
  n.needsLong = !plain;
  std::string key;
  if (plain) {
    key = b + "." + e;
  } else {
    for (int tail = 1; tail < 1000000; ++tail) {
      std::string t = "~" + std::to_string(tail);
      // The base is cut so that base and tail fit in 8 characters: MYFILEV1 becomes MYFILE~1, or
      // MYFIL~10 once the tail has two digits.
      std::string candidate = b.substr(0, 8 - t.size()) + t;
      if (!used.count(candidate + "." + e)) {
        b = candidate;
        break;
      }
    }
    key = b + "." + e;
  }
  used.insert(key);
  std::memset(n.shortName, ' ', 11);
  std::memcpy(n.shortName, b.data(), b.size());
  std::memcpy(n.shortName + 8, e.data(), e.size());
}

// Rotates the sum right by one bit before adding each byte. The result goes into the long entries
// so that a reader can tell whether they belong to the short entry that follows.
uint8_t Checksum(const uint8_t *name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
  return sum;
}

// Each long entry holds 13 characters, rounded up: 13 characters take one entry, 14 take two.
uint32_t LongEntries(const Node &n) { return n.needsLong ? static_cast<uint32_t>((n.name.size() + 12) / 13) : 0; }

// Bytes 12 and 13 are left alone, so the caller must pass a zeroed entry. The cluster number is
// split, high half at 20 and low half at 26.
void WriteShortEntry(uint8_t *e, const uint8_t *name11, uint8_t attr, uint32_t cluster, uint32_t size) {
  std::memcpy(e, name11, 11);
  e[11] = attr;
  PutLe16(e + 14, kTime);
  PutLe16(e + 16, kDate);
  PutLe16(e + 18, kDate);
  PutLe16(e + 20, static_cast<uint16_t>(cluster >> 16));
  PutLe16(e + 22, kTime);
  PutLe16(e + 24, kDate);
  PutLe16(e + 26, static_cast<uint16_t>(cluster));
  PutLe32(e + 28, size);
}

// Writes a child's long entries (last piece first) and its short entry.
uint8_t *WriteChild(uint8_t *e, const Node &n) {
  uint32_t count = LongEntries(n);
  uint8_t sum = Checksum(n.shortName);
  static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (uint32_t k = count; k >= 1; --k, e += 32) {
    // 0x40 marks the piece that comes first on disk, which is the end of the name. A 14-character
    // name starts with 0x42, then 0x01.
    e[0] = static_cast<uint8_t>(k | (k == count ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = sum;
    for (int i = 0; i < 13; ++i) {
      size_t at = (k - 1) * 13 + i;
      // A name that does not fill its last piece gets one zero and then 0xFFFF padding; a name of
      // exactly 13 characters has neither.
      uint16_t c = at < n.name.size() ? n.name[at] : at == n.name.size() ? 0x0000 : 0xFFFF;
      PutLe16(e + kOffsets[i], c);
    }
  }
  WriteShortEntry(e, n.shortName, n.directory ? 0x10 : 0x20, n.firstCluster,
                  n.directory ? 0 : static_cast<uint32_t>(n.bytes->size()));
  return e + 32;
}

}  // namespace

bool WriteFatVolume(const FatLayout &layout, const std::vector<FatFile> &files, DiskBacking &disk, uint64_t offset,
                    std::string *error) {
  auto fail = [&](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  const uint32_t bps = layout.bytesPerSector;
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return fail("unsupported sector size");
  const uint64_t totalSectors = layout.sizeBytes / bps;
  if (totalSectors > 0xFFFFFFFFull) return fail("volume too large for FAT");
  int bits = layout.fatBits;
  // Below 4 MiB picks FAT12, below 512 MiB FAT16, otherwise FAT32. Fit may still find no cluster
  // size for the choice.
  if (bits == 0) bits = totalSectors * bps < (4ull << 20) ? 12 : totalSectors * bps < (512ull << 20) ? 16 : 32;
  auto geometry = Fit(totalSectors, bps, bits);
  if (!geometry)
    return fail("no FAT" + std::to_string(bits) + " layout fits " + std::to_string(layout.sizeBytes) + " bytes");
  const Geometry &g = *geometry;
  const uint32_t clusterSize = g.spc * bps;

  // The directory tree the file list implies.
  Node root;
  root.directory = true;
  for (const auto &f : files) {
    std::vector<std::u16string> parts;
    if (!NormalizePath({}, f.path, parts) || parts.empty()) return fail("bad file path " + Utf16ToUtf8(f.path));
    Node *dir = &root;
    for (size_t i = 0; i < parts.size(); ++i) {
      bool last = i + 1 == parts.size();
      Node *found = nullptr;
      for (auto &c : dir->children)
        if (NamesEqualIgnoringCase(c->name, parts[i])) found = c.get();
      // A last component must be new, and an earlier one may only match a directory. This rejects
      // a repeated file, a file named like an existing directory and a path that runs through a
      // file.
      if (found && (last || !found->directory)) return fail("duplicate path " + Utf16ToUtf8(f.path));
      if (!found) {
        dir->children.push_back(std::make_unique<Node>());
        found = dir->children.back().get();
        found->name = parts[i];
        found->directory = !last;
        if (last) found->bytes = &f.bytes;
      }
      dir = found;
    }
  }

  // Clusters are handed out depth first, each directory before its files.
  uint32_t nextCluster = 2;
  // Cluster numbers start at 2, so this is one past the last valid number and also the number of
  // FAT entries.
  const uint32_t endCluster = g.clusters + 2;
  std::vector<uint32_t> fat(endCluster, 0);
  // The low byte repeats the media byte stored at offset 21 of the boot sector.
  fat[0] = 0x0FFFFF00 | 0xF8;
  fat[1] = 0x0FFFFFFF;
  // Takes a contiguous run and links it in the FAT. With 512-byte clusters and nextCluster at 5,
  // 1300 bytes take 3 clusters: entry 5 holds 6, entry 6 holds 7 and entry 7 ends the chain. An
  // empty file takes none, but a directory gets at least one.
  auto allocate = [&](Node &n, uint64_t bytes) -> bool {
    n.clusters = static_cast<uint32_t>(std::max<uint64_t>(1, (bytes + clusterSize - 1) / clusterSize));
    if (bytes == 0 && !n.directory) {
      n.clusters = 0;
      return true;
    }
    if (n.clusters > endCluster - nextCluster) return false;
    n.firstCluster = nextCluster;
    for (uint32_t i = 0; i < n.clusters; ++i)
      fat[nextCluster + i] = i + 1 == n.clusters ? 0x0FFFFFFF : nextCluster + i + 1;
    nextCluster += n.clusters;
    return true;
  };
  const bool hasLabel = !layout.label.empty() && layout.label != "NO NAME";
  // Counts 32-byte entries: the label in the root or the two dot entries elsewhere, then each
  // child's short and long entries.
  auto dirBytes = [&](const Node &d, bool isRoot) {
    uint64_t entries = isRoot ? (hasLabel ? 1 : 0) : 2;
    for (const auto &c : d.children) entries += 1 + LongEntries(*c);
    return entries * 32;
  };
  std::function<bool(Node &, bool)> place = [&](Node &d, bool isRoot) {
    std::set<std::string> used;
    // Names are settled before the directory is sized, because LongEntries depends on needsLong.
    for (auto &c : d.children) MakeShortName(*c, used);
    // The FAT12/16 root sits in its own area before the data clusters, so only a FAT32 root is
    // allocated.
    if (!isRoot || bits == 32)
      if (!allocate(d, dirBytes(d, isRoot))) return false;
    for (auto &c : d.children) {
      if (c->directory) {
        if (!place(*c, false)) return false;
      } else if (!allocate(*c, c->bytes->size())) {
        return false;
      }
    }
    return true;
  };
  if (bits != 32 && dirBytes(root, true) > g.rootEntries * 32ull) return fail("too many entries in the root directory");
  if (!place(root, true)) return fail("files do not fit in the volume");

  // Only what formatting writes goes to the disk: the reserved sectors, the
  // FATs and the root directory in one piece, then each directory's and
  // file's clusters; the free clusters are not touched.
  if (!disk.InRange(offset, totalSectors * bps)) return fail("the volume does not fit on its disk");
  const uint32_t rootSectors = (g.rootEntries * 32 + bps - 1) / bps;
  const uint64_t fatOffset = static_cast<uint64_t>(g.reserved) * bps;
  const uint64_t rootOffset = fatOffset + 2ull * g.fatSectors * bps;
  const uint64_t dataOffset = rootOffset + static_cast<uint64_t>(rootSectors) * bps;
  // Covers everything before the first data cluster. It must stay zeroed, since unused FAT entries
  // and directory slots read as free.
  std::vector<uint8_t> image(dataOffset, 0);
  auto clusterOffset = [&](uint32_t c) { return offset + dataOffset + static_cast<uint64_t>(c - 2) * clusterSize; };
  bool written = true;
  auto put = [&](uint64_t at, const uint8_t *bytes, size_t length) {
    // The write comes before the && so that later pieces are still attempted after a failure,
    // while the result stays false.
    written = disk.Write(at, bytes, length) && written;
  };

  // Boot sector.
  uint8_t *bs = image.data();
  bs[0] = 0xEB;
  // The jump lands just past the extended fields: 0x3C + 2 is 62, which is 36 + 26, and 0x58 + 2
  // is 90, which is 64 + 26.
  bs[1] = bits == 32 ? 0x58 : 0x3C;
  bs[2] = 0x90;
  std::memcpy(bs + 3, "MSWIN4.1", 8);
  PutLe16(bs + 11, static_cast<uint16_t>(bps));
  bs[13] = static_cast<uint8_t>(g.spc);
  PutLe16(bs + 14, static_cast<uint16_t>(g.reserved));
  bs[16] = 2;
  PutLe16(bs + 17, static_cast<uint16_t>(g.rootEntries));
  // The unused one of the two sector counts stays zero, which tells readers to take the other.
  if (totalSectors < 0x10000 && bits != 32)
    PutLe16(bs + 19, static_cast<uint16_t>(totalSectors));
  else
    PutLe32(bs + 32, static_cast<uint32_t>(totalSectors));
  bs[21] = 0xF8;
  PutLe16(bs + 24, 63);
  PutLe16(bs + 26, 255);
  PutLe32(bs + 28, static_cast<uint32_t>(layout.hiddenSectors));
  char label[11];
  std::memset(label, ' ', 11);
  std::memcpy(label, layout.label.data(), std::min<size_t>(11, layout.label.size()));
  for (char &c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The extended fields have the same layout in all types but start later on FAT32, which puts the
  // label at 43 or 71.
  uint8_t *ext = bs + (bits == 32 ? 64 : 36);
  if (bits == 32) {
    PutLe32(bs + 36, g.fatSectors);
    PutLe32(bs + 44, root.firstCluster);
    PutLe16(bs + 48, 1);  // FSInfo
    PutLe16(bs + 50, 6);  // backup boot sector
  } else {
    PutLe16(bs + 22, static_cast<uint16_t>(g.fatSectors));
  }
  ext[0] = 0x80;
  ext[2] = 0x29;
  PutLe32(ext + 3, layout.volumeId);
  std::memcpy(ext + 7, label, 11);
  std::memcpy(ext + 18, bits == 12 ? "FAT12   " : bits == 16 ? "FAT16   " : "FAT32   ", 8);
  bs[510] = 0x55;
  bs[511] = 0xAA;
  if (bits == 32) {
    uint8_t *fsinfo = image.data() + bps;
    PutLe32(fsinfo, 0x41615252);
    PutLe32(fsinfo + 484, 0x61417272);
    // Allocation is one contiguous run, so everything from nextCluster on is free.
    PutLe32(fsinfo + 488, endCluster - nextCluster);
    PutLe32(fsinfo + 492, nextCluster);
    PutLe32(fsinfo + 508, 0xAA550000);
    // Copies the boot sector and FSInfo to sectors 6 and 7, so both must be complete by now.
    std::memcpy(image.data() + 6ull * bps, image.data(), 2ull * bps);
  }

  // FATs.
  for (int copy = 0; copy < 2; ++copy) {
    uint8_t *f = image.data() + fatOffset + static_cast<uint64_t>(copy) * g.fatSectors * bps;
    for (uint32_t c = 0; c < endCluster; ++c) {
      uint32_t v = fat[c];
      if (bits == 32) {
        PutLe32(f + 4ull * c, v);
      } else if (bits == 16) {
        // Dropping the high bits turns the 28-bit end mark 0x0FFFFFFF into the FAT16 one, 0xFFFF.
        PutLe16(f + 2ull * c, static_cast<uint16_t>(v));
      } else {
        uint16_t v12 = static_cast<uint16_t>(v & 0x0FFF);
        // Two FAT12 entries share three bytes, and each write keeps its neighbour's half of the
        // middle byte. Entry 2 holding 3 and entry 3 holding 0xFFF give 03 F0 FF at offset 3.
        uint8_t *p = f + c + c / 2;
        if (c & 1) {
          p[0] = static_cast<uint8_t>((p[0] & 0x0F) | ((v12 & 0x0F) << 4));
          p[1] = static_cast<uint8_t>(v12 >> 4);
        } else {
          p[0] = static_cast<uint8_t>(v12);
          p[1] = static_cast<uint8_t>((p[1] & 0xF0) | (v12 >> 8));
        }
      }
    }
  }

  // Directories and file data.
  std::function<void(const Node &, const Node *, bool)> write = [&](const Node &d, const Node *parent, bool isRoot) {
    const bool inClusters = !isRoot || bits == 32;
    // Zero fill matters: a first byte of zero after the last entry ends the directory for readers.
    std::vector<uint8_t> clusters(inClusters ? static_cast<size_t>(d.clusters) * clusterSize : 0, 0);
    uint8_t *e = inClusters ? clusters.data() : image.data() + rootOffset;
    if (isRoot && hasLabel) {
      // Checkers expect the boot sector's label repeated as the root's
      // volume-id entry.
      WriteShortEntry(e, reinterpret_cast<const uint8_t *>(label), 0x08, 0, 0);
      e += 32;
    }
    if (!isRoot) {
      uint8_t dot[11], dotdot[11];
      std::memset(dot, ' ', 11);
      std::memset(dotdot, ' ', 11);
      dot[0] = '.';
      dotdot[0] = dotdot[1] = '.';
      WriteShortEntry(e, dot, 0x10, d.firstCluster, 0);
      e += 32;
      // ".." of a first-level directory names the root as cluster 0.
      WriteShortEntry(e, dotdot, 0x10, parent && parent != &root ? parent->firstCluster : 0, 0);
      e += 32;
    }
    for (const auto &c : d.children) e = WriteChild(e, *c);
    if (inClusters) put(clusterOffset(d.firstCluster), clusters.data(), clusters.size());
    for (const auto &c : d.children) {
      if (c->directory) {
        write(*c, &d, false);
      } else if (c->clusters) {
        put(clusterOffset(c->firstCluster), c->bytes->data(), c->bytes->size());
      }
    }
  };
  write(root, nullptr, true);
  // Goes after write(), which fills the fixed FAT12/16 root inside image.
  put(offset, image.data(), image.size());
  if (!written) return fail("the disk refused a write");
  return true;
}

std::optional<std::vector<uint8_t>> BuildFatVolume(const FatLayout &layout, const std::vector<FatFile> &files,
                                                   std::string *error) {
  // The 512 only keeps the division below defined when the sector size is 0; WriteFatVolume gets
  // the layout unchanged and rejects it.
  const uint32_t bps = layout.bytesPerSector != 0 ? layout.bytesPerSector : 512;
  DiskBackingPtr disk = MakeSparseDisk(layout.sizeBytes / bps * bps);
  if (!WriteFatVolume(layout, files, *disk, 0, error)) return std::nullopt;
  return ReadAll(*disk);
}

}  // namespace sim::storage
