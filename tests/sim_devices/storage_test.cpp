// Partition tables and FAT volumes made by Debian's tools and by our own
// builder, read back by the simulator's storage code.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "host_tools.h"
#include "sim/storage/crc32.h"
#include "sim/storage/disk_builder.h"
#include "sim/storage/el_torito.h"
#include "sim/storage/fat_volume.h"
#include "sim/storage/gpt.h"
#include "sim/storage/host_directory_volume.h"
#include "sim/storage/little_endian.h"
#include "sim/storage/mbr.h"

namespace sim_devices_test {
namespace {

using namespace sim::storage;
namespace fs = std::filesystem;

// Checks partition tables, FAT volumes, boot catalogs and a host directory served as a volume by
// comparing two independent views of the same bytes. Images come from command-line tools, from the
// project's builder or from bytes set by hand. They are wrapped as a disk, parsed for partitions,
// and a partition's blocks are turned into the byte range that FatVolume mounts. Damage tests copy
// a good image, change a few bytes and often repair the checksums, so that one particular check
// has to catch the fault. Tests that need outside tools ask for them first.
EFI_GUID ParseGuid(const std::string &text) {
  EFI_GUID g{};
  unsigned d[11];
  // All eleven fields must parse. The last eight are read as single bytes in text order, so d[3]
  // to d[10] go into Data4 without any byte swapping.
  EXPECT_EQ(std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
                        &d[6], &d[7], &d[8], &d[9], &d[10]),
            11);
  g.Data1 = d[0];
  g.Data2 = static_cast<UINT16>(d[1]);
  g.Data3 = static_cast<UINT16>(d[2]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UINT8>(d[3 + i]);
  return g;
}

// "sgdisk -i N" output, field by field.
struct SgdiskPartition {
  EFI_GUID unique;
  uint64_t first, last;
};
// Asks sgdisk about one partition, numbered from 1. A field whose pattern isn't found stays zero,
// which then shows up as a mismatch in the caller's comparison.
SgdiskPartition SgdiskInfo(const fs::path &image, int number) {
  std::string out;
  EXPECT_EQ(RunTool({"sgdisk", "-i", std::to_string(number), image.string()}, &out), 0);
  std::smatch m;
  SgdiskPartition p{};
  if (std::regex_search(out, m, std::regex("Partition unique GUID: ([0-9A-Fa-f-]{36})"))) p.unique = ParseGuid(m[1]);
  if (std::regex_search(out, m, std::regex("First sector: ([0-9]+)"))) p.first = std::stoull(m[1]);
  if (std::regex_search(out, m, std::regex("Last sector: ([0-9]+)"))) p.last = std::stoull(m[1]);
  return p;
}

// A 64 MiB GPT disk: ESP (FAT32 from mkfs.vfat, files by mtools) and a
// Linux data partition behind it.
struct ToolMadeDisk {
  // Must stay ahead of image, because members are initialized in declaration order and image is
  // built from dir.
  TempDir dir;
  fs::path image = dir / "disk.img";
  std::vector<uint8_t> loader = Pattern(70000, 1);
  std::vector<uint8_t> notes = Pattern(1234, 2);

  // Runs the tools in order and returns false at the first failure. The files and the image are
  // usable only after it has returned true.
  bool Make() {
    // resize_file needs an existing file, so the comma expression first creates an empty one and
    // then yields its path. Growing it to 64 MiB gives a blank disk.
    fs::resize_file((WriteFile(image, {}), image), 64ull << 20);
    // Partition 1 takes 40 MiB from sector 2048. The zeros for partition 2 let sgdisk choose its
    // start and end from the free space left.
    if (RunTool({"sgdisk", "-n", "1:2048:+40M", "-t", "1:ef00", "-c", "1:EFI system", "-n", "2:0:0", "-t", "2:8300",
                 image.string()}) != 0)
      return false;
    // 40 MiB = 40960 KiB blocks at sector 2048.
    if (RunTool({"mkfs.vfat", "-F", "32", "--offset=2048", "-n", "ESP", image.string(), "40960"}) != 0) return false;
    WriteFile(dir / "BOOTX64.EFI", loader);
    WriteFile(dir / "Release Notes.txt", notes);
    // The suffix tells mtools where the volume starts inside the image: sector 2048 * 512 bytes =
    // 1 MiB, the same place mkfs.vfat was given.
    std::string target = image.string() + "@@1M";
    // The directories have to exist before mcopy can put files in them, and && keeps a later step
    // from running after a failed one.
    return RunTool({"mmd", "-i", target, "::/EFI", "::/EFI/BOOT"}) == 0 &&
           RunTool({"mcopy", "-i", target, (dir / "BOOTX64.EFI").string(), "::/EFI/BOOT/BOOTX64.EFI"}) == 0 &&
           RunTool({"mcopy", "-i", target, (dir / "Release Notes.txt").string(), "::/EFI/Release Notes.txt"}) == 0;
  }
};

TEST(ToolMadeImages, GptPartitionsMatchWhatSgdiskReports) {
  REQUIRE_TOOLS("sgdisk", "mkfs.vfat", "mmd", "mcopy");
  ToolMadeDisk d;
  ASSERT_TRUE(d.Make());
  // Passing false opens the image read-only, as the ReadOnly check below confirms.
  auto disk = OpenImageFile(d.image.string(), false, nullptr);
  ASSERT_TRUE(disk);
  EXPECT_TRUE(disk->ReadOnly());
  auto gpt = ReadGpt(*disk, 512);
  ASSERT_TRUE(gpt);
  EXPECT_TRUE(gpt->primaryValid);
  EXPECT_TRUE(gpt->backupValid);
  ASSERT_EQ(gpt->partitions.size(), 2u);
  // sgdisk numbers partitions from 1 while the vector starts at 0, hence n - 1.
  for (int n = 1; n <= 2; ++n) {
    SgdiskPartition expect = SgdiskInfo(d.image, n);
    const GptPartition &p = gpt->partitions[n - 1];
    EXPECT_EQ(p.number, static_cast<uint32_t>(n));
    EXPECT_EQ(p.firstLba, expect.first);
    EXPECT_EQ(p.lastLba, expect.last);
    EXPECT_TRUE(p.uniqueGuid == expect.unique);
  }
  EXPECT_TRUE(gpt->partitions[0].typeGuid == kEfiSystemPartitionGuid);
  EXPECT_EQ(gpt->partitions[0].name, u"EFI system");
  auto mbr = ReadMbr(*disk, 512);
  ASSERT_TRUE(mbr);
  // A GPT disk carries a protective MBR in sector 0, so the MBR reader must recognize it rather
  // than offer it as an ordinary table.
  EXPECT_TRUE(mbr->protective);
}

TEST(ToolMadeImages, FilesCopiedByMtoolsReadBackCaseInsensitively) {
  REQUIRE_TOOLS("sgdisk", "mkfs.vfat", "mmd", "mcopy");
  ToolMadeDisk d;
  ASSERT_TRUE(d.Make());
  auto disk = OpenImageFile(d.image.string(), false, nullptr);
  auto gpt = ReadGpt(*disk, 512);
  ASSERT_TRUE(gpt);
  const GptPartition &esp = gpt->partitions[0];
  // Mount takes bytes, GPT gives blocks: LBA 2048 becomes offset 1048576, and 81920 blocks become
  // 40 MiB.
  auto fat = FatVolume::Mount(disk, esp.firstLba * 512, esp.SizeInBlocks() * 512);
  ASSERT_TRUE(fat);
  EXPECT_EQ(fat->Type(), FatType::Fat32);
  EXPECT_EQ(fat->Info().label, u"ESP");
  std::vector<uint8_t> bytes;
  // The path is lower case although the file was stored in upper case, so the lookup must ignore
  // case.
  ASSERT_EQ(fat->ReadWhole(u"\\efi\\boot\\bootx64.efi", bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, d.loader);
  ASSERT_EQ(fat->ReadWhole(u"\\EFI\\RELEASE NOTES.TXT", bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, d.notes);
  EXPECT_EQ(fat->ReadWhole(u"\\EFI\\BOOT\\missing.efi", bytes), EFI_NOT_FOUND);

  std::vector<FileEntry> entries;
  FileEntry efi;
  ASSERT_EQ(fat->Resolve({u"EFI"}, efi), EFI_SUCCESS);
  EXPECT_TRUE(efi.IsDirectory());
  ASSERT_EQ(fat->List(efi, entries), EFI_SUCCESS);
  // A FAT subdirectory also stores the entries "." and "..", so a size of 2 shows that the listing
  // leaves them out.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, u"BOOT");
  EXPECT_EQ(entries[1].name, u"Release Notes.txt");  // the long name, with its case
  EXPECT_EQ(entries[1].size, d.notes.size());
}

// mkfs.vfat on a bare volume for each FAT width, with nested directories and
// long names; sizes chosen so each width is what the tool picks.
TEST(ToolMadeImages, EveryFatWidthReads) {
  REQUIRE_TOOLS("mkfs.vfat", "mmd", "mcopy");
  struct Case {
    const char *bits;
    uint64_t kib;
    FatType type;
  } cases[] = {{"12", 2048, FatType::Fat12}, {"16", 32768, FatType::Fat16}, {"32", 65536, FatType::Fat32}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    TempDir dir;
    fs::path image = dir / "vol.img";
    ASSERT_EQ(RunTool({"mkfs.vfat", "-C", "-F", c.bits, image.string(), std::to_string(c.kib)}), 0);
    // The large file spans many clusters and the five-byte one fills only part of one.
    auto big = Pattern(300000, 3), small = Pattern(5, 4);
    WriteFile(dir / "big.bin", big);
    WriteFile(dir / "a.txt", small);
    ASSERT_EQ(RunTool({"mmd", "-i", image.string(), "::/Deep", "::/Deep/Er Directory"}), 0);
    ASSERT_EQ(RunTool({"mcopy", "-i", image.string(), (dir / "big.bin").string(),
                       "::/Deep/Er Directory/A rather long file name.bin"}),
              0);
    ASSERT_EQ(RunTool({"mcopy", "-i", image.string(), (dir / "a.txt").string(), "::/a.txt"}), 0);
    auto disk = OpenImageFile(image.string(), false, nullptr);
    auto fat = FatVolume::Mount(disk, 0, disk->Size());
    ASSERT_TRUE(fat);
    EXPECT_EQ(fat->Type(), c.type);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(fat->ReadWhole(u"\\deep\\er directory\\A RATHER LONG FILE NAME.BIN", bytes), EFI_SUCCESS);
    EXPECT_EQ(bytes, big);
    // The two parent steps climb from Er Directory through Deep to the root, where A.TXT is then
    // found.
    ASSERT_EQ(fat->ReadWhole(u"\\Deep\\Er Directory\\..\\..\\A.TXT", bytes), EFI_SUCCESS);
    EXPECT_EQ(bytes, small);
    // A read from the middle of a file, crossing clusters.
    FileEntry file;
    ASSERT_EQ(fat->Resolve({u"Deep", u"Er Directory", u"a rather long file name.bin"}, file), EFI_SUCCESS);
    std::vector<uint8_t> part(10000);
    size_t done = 0;
    // The offset is odd, so it can't fall on a sector or cluster boundary: 123457 = 241 * 512 +
    // 65. The read ends at 133457, well inside the 300000 bytes.
    ASSERT_EQ(fat->Read(file, 123457, part.data(), part.size(), &done), EFI_SUCCESS);
    ASSERT_EQ(done, part.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), big.begin() + 123457));
    // Reading past the end isn't an error: only the last 3 of the 10000 requested bytes exist, and
    // done reports that number.
    ASSERT_EQ(fat->Read(file, big.size() - 3, part.data(), part.size(), &done), EFI_SUCCESS);
    EXPECT_EQ(done, 3u);
  }
}

// ---- damage ----------------------------------------------------------------

std::vector<uint8_t> BuiltGptDisk(std::vector<FatFile> files = {}) {
  // The disk has 48 MiB, or 98304 sectors, so its last LBA is 98303. The damage tests find the
  // backup header there.
  DiskSpec spec;
  spec.sizeBytes = 48ull << 20;
  PartitionSpec esp;
  esp.sizeBytes = 40ull << 20;
  esp.files = std::move(files);
  spec.partitions.push_back(esp);
  // No size is set here, so the builder chooses it, and format = false keeps it from writing a
  // file system into this partition.
  PartitionSpec data;
  data.typeGuid = kBasicDataPartitionGuid;
  data.name = u"data";
  data.format = false;
  spec.partitions.push_back(data);
  std::string error;
  auto image = BuildDisk(spec, &error);
  EXPECT_TRUE(image) << error;
  // ASSERT macros need a function returning void, so a failed build is recorded by EXPECT above
  // and an empty vector is returned.
  return image ? *image : std::vector<uint8_t>{};
}

// XOR with 0xFF changes the byte whatever it held, so the damage can't turn out to be a no-op.
void Corrupt(std::vector<uint8_t> &image, uint64_t offset) { image[offset] ^= 0xFF; }

// Rewrites one 64-bit header field and fixes the header CRC, so only the
// field's meaning is wrong.
void SetHeaderField(std::vector<uint8_t> &image, uint64_t lba, size_t field, uint64_t value) {
  uint8_t *h = image.data() + lba * 512;
  PutLe64(h + field, value);
  // A GPT header's CRC is defined with its own field set to zero, so the old value must be cleared
  // before the sum is taken.
  PutLe32(h + 16, 0);
  // The length comes from the header's size field at offset 12, so the CRC covers as many bytes as
  // the header itself claims.
  PutLe32(h + 16, Crc32(h, Le32(h + 12)));
}

TEST(GptRecovery, DamagedPrimaryFallsBackToBackup) {
  const auto pristine = BuiltGptDisk();
  const uint64_t lastLba = pristine.size() / 512 - 1;
  struct Case {
    const char *what;
    // Byte offset into the disk. The primary header starts at 512 with its CRC at +16, and the
    // entry array starts at 2 * 512. Changing byte 40 of the first entry leaves the header's own
    // CRC right and breaks only the one over the array.
    uint64_t offset;
  } cases[] = {
      {"primary header CRC", 512 + 16}, {"primary header signature", 512}, {"primary entry array", 2 * 512 + 40}};
  // The memory disk is a temporary that this statement gives up, so the table must be usable
  // without it.
  auto reference = ReadGpt(*MakeMemoryDisk(pristine), 512);
  ASSERT_TRUE(reference);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so the damage of one case doesn't carry over to the
    // next.
    auto image = pristine;
    Corrupt(image, c.offset);
    auto gpt = ReadGpt(*MakeMemoryDisk(image), 512);
    ASSERT_TRUE(gpt);
    EXPECT_FALSE(gpt->primaryValid);
    EXPECT_TRUE(gpt->backupValid);
    ASSERT_EQ(gpt->partitions.size(), 2u);
    // Comparing with the undamaged table proves that the backup gives the same partitions, not
    // merely the same number of them.
    EXPECT_EQ(gpt->partitions[0].firstLba, reference->partitions[0].firstLba);
    EXPECT_EQ(gpt->partitions[1].lastLba, reference->partitions[1].lastLba);
    EXPECT_TRUE(gpt->partitions[1].uniqueGuid == reference->partitions[1].uniqueGuid);
  }
  (void)lastLba;
}

TEST(GptRecovery, BothCopiesDamagedGiveNoTable) {
  const auto pristine = BuiltGptDisk();
  // The backup header occupies the last sector, so lastLba * 512 is where it begins.
  const uint64_t lastLba = pristine.size() / 512 - 1;
  struct Case {
    const char *what;
    // The lambdas capture nothing, which lets them convert to a plain function pointer; the last
    // LBA has to be passed in instead.
    void (*damage)(std::vector<uint8_t> &, uint64_t lastLba);
  } cases[] = {
      {"both header CRCs",
       [](std::vector<uint8_t> &im, uint64_t last) {
         // With both header CRCs wrong, neither copy can stand in for the other.
         Corrupt(im, 512 + 16);
         Corrupt(im, last * 512 + 16);
       }},
      {"entry arrays beyond the disk",
       [](std::vector<uint8_t> &im, uint64_t last) {
         // Field 72 is the LBA of the entry array. The CRC is recomputed, so only a range check
         // can reject the value: 98303 + 100 lies past the disk.
         SetHeaderField(im, 1, 72, last + 100);
         // This LBA is 256 below 2^64, so converting it to bytes doesn't fit in 64 bits. The
         // bounds have to be checked without relying on a product that can wrap.
         SetHeaderField(im, last, 72, 0xFFFFFFFFFFFFFF00ull);
       }},
      {"entry count overflowing",
       [](std::vector<uint8_t> &im, uint64_t last) {
         for (uint64_t lba : {uint64_t{1}, last}) {
           uint8_t *h = im.data() + lba * 512;
           // Entry count and entry size multiply to 0x7FFFFFFF80000000. A 32-bit product would
           // keep only 0x80000000, so the array size must be worked out in a wider type or bounded
           // first.
           PutLe32(h + 80, 0xFFFFFFFF);
           PutLe32(h + 84, 0x80000000);
           PutLe32(h + 16, 0);
           PutLe32(h + 16, Crc32(h, 92));
         }
       }},
      {"usable area past the end",
       [](std::vector<uint8_t> &im, uint64_t last) {
         // Field 48 is the last usable LBA, here 98303 + 5000 = 103303 on a disk that ends at
         // 98303.
         SetHeaderField(im, 1, 48, last + 5000);
         // Breaking the backup's signature leaves the primary as the only candidate, so its usable
         // range decides the result.
         Corrupt(im, last * 512 + 1);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto image = pristine;
    c.damage(image, lastLba);
    EXPECT_FALSE(ReadGpt(*MakeMemoryDisk(image), 512));
  }
}

TEST(GptRecovery, EntryOutsideUsableAreaIsIgnored) {
  auto image = BuiltGptDisk();
  const uint64_t lastLba = image.size() / 512 - 1;
  // Point partition 2 past the usable area in both arrays and fix the CRCs.
  for (uint64_t arrayLba : {uint64_t{2}, lastLba - 32}) {
    // Skips the first 128-byte entry to reach partition 2.
    uint8_t *e = image.data() + arrayLba * 512 + 128;
    PutLe64(e + 40, lastLba + 10);
    // The sum runs over all 128 slots, including the empty ones, because that is the range the
    // header's array CRC describes.
    uint32_t crc = Crc32(image.data() + arrayLba * 512, 128 * 128);
    uint64_t headerLba = arrayLba == 2 ? 1 : lastLba;
    // The eight-byte write also clears bytes 92 to 95, which lie beyond the 92 bytes the header
    // CRC below covers.
    SetHeaderField(image, headerLba, 88, 0);  // placeholder, rewritten below
    uint8_t *h = image.data() + headerLba * 512;
    // The array CRC is part of the header, so it has to be in place before the header CRC is
    // computed.
    PutLe32(h + 88, crc);
    PutLe32(h + 16, 0);
    PutLe32(h + 16, Crc32(h, 92));
  }
  auto gpt = ReadGpt(*MakeMemoryDisk(image), 512);
  ASSERT_TRUE(gpt);
  // One bad entry is dropped without rejecting the table, since both headers and arrays still have
  // matching CRCs.
  ASSERT_EQ(gpt->partitions.size(), 1u);
  EXPECT_EQ(gpt->partitions[0].number, 1u);
}

TEST(FatDamage, LoopOrRunawayClusterChainFailsTheRead) {
  REQUIRE_TOOLS("mkfs.vfat", "mcopy");
  TempDir dir;
  fs::path image = dir / "vol.img";
  // One sector per cluster makes the 4096-byte file a chain of eight links, long enough to break
  // in the middle.
  ASSERT_EQ(RunTool({"mkfs.vfat", "-C", "-F", "16", "-s", "1", image.string(), "16384"}), 0);
  WriteFile(dir / "f.bin", Pattern(4096, 9));  // eight 512-byte clusters
  ASSERT_EQ(RunTool({"mcopy", "-i", image.string(), (dir / "f.bin").string(), "::/F.BIN"}), 0);
  const auto pristine = ReadFile(image);
  auto probe = FatVolume::Mount(MakeMemoryDisk(pristine), 0, pristine.size());
  ASSERT_TRUE(probe);
  FileEntry f;
  ASSERT_EQ(probe->Resolve({u"F.BIN"}, f), EFI_SUCCESS);
  // Bytes 14 and 15 of the boot sector count the reserved sectors, and the first FAT follows
  // directly after them.
  const uint64_t fatOffset = Le16(pristine.data() + 14) * 512ull;
  const uint32_t third = f.firstCluster + 2;  // mkfs+mcopy allocate contiguously
  struct Case {
    const char *what;
    // Value written as the third cluster's link. Valid cluster numbers run from 2 to
    // ClusterCount() + 1, so ClusterCount() + 10 is out of range. 0xFFFF ends the chain after 3 *
    // 512 = 1536 bytes although the directory promises 4096.
    uint16_t link;
  } cases[] = {{"loop back to the first cluster", static_cast<uint16_t>(f.firstCluster)},
               {"link to itself", static_cast<uint16_t>(third)},
               {"link beyond the FAT", static_cast<uint16_t>(probe->ClusterCount() + 10)},
               {"link to a free cluster", 0},
               {"chain ends early", 0xFFFF}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = pristine;
    // FAT16 links take two bytes each, so cluster n is at 2 * n; for cluster 4 that is byte 8 of
    // the table. Only the first FAT is changed, so the reader has to take notice of that copy.
    PutLe16(bytes.data() + fatOffset + 2 * third, c.link);
    auto fat = FatVolume::Mount(MakeMemoryDisk(bytes), 0, bytes.size());
    // Mounting still works, because the broken link matters only when the file's chain is
    // followed.
    ASSERT_TRUE(fat);
    std::vector<uint8_t> out;
    EXPECT_EQ(fat->ReadWhole(u"\\F.BIN", out), EFI_VOLUME_CORRUPTED);
  }
}

TEST(FatDamage, BootSectorDescribingMoreThanThePartitionIsRefused) {
  std::string error;
  FatLayout layout;
  layout.sizeBytes = 8ull << 20;
  auto vol = BuildFatVolume(layout, {{u"\\X", {1, 2, 3}}}, &error);
  ASSERT_TRUE(vol) << error;
  auto disk = MakeMemoryDisk(*vol);
  EXPECT_TRUE(FatVolume::Mount(disk, 0, vol->size()));
  // The same boot sector describes an 8 MiB volume, but only 4 MiB are offered here, so clusters
  // would lie outside the partition.
  EXPECT_FALSE(FatVolume::Mount(disk, 0, vol->size() / 2));
  auto bad = *vol;
  // Byte 13 must be a power of two from 1 to 128, so 3 is refused even though the sizes fit.
  bad[13] = 3;  // sectors per cluster not a power of two
  EXPECT_FALSE(FatVolume::Mount(MakeMemoryDisk(bad), 0, bad.size()));
}

// ---- our builder, checked by the Debian tools -------------------------------

TEST(DiskBuilder, GptAndFatAreAcceptedByTheTools) {
  REQUIRE_TOOLS("sgdisk", "fsck.vfat", "mtype");
  auto loader = Pattern(100000, 5);
  struct Case {
    int bits;
    uint64_t partitionMiB;
  } cases[] = {{12, 3}, {16, 24}, {32, 40}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    DiskSpec spec;
    // The extra 4 MiB leave room for the first 2048 sectors and for the backup table behind the
    // partition.
    spec.sizeBytes = (c.partitionMiB + 4) << 20;
    PartitionSpec esp;
    esp.sizeBytes = c.partitionMiB << 20;
    esp.fat.fatBits = c.bits;
    esp.fat.label = "BUILT";
    // A short name, a long name and an empty file take different paths through the builder: the
    // long one needs extra directory entries, and the empty one has no data to store.
    esp.files = {{u"\\EFI\\BOOT\\BOOTX64.EFI", loader},
                 {u"\\EFI\\Vendor\\A long loader name.efi", Pattern(10, 6)},
                 {u"\\empty.txt", {}}};
    spec.partitions.push_back(esp);
    std::string error;
    auto image = BuildDisk(spec, &error);
    ASSERT_TRUE(image) << error;
    TempDir dir;
    WriteFile(dir / "disk.img", *image);
    std::string out;
    EXPECT_EQ(RunTool({"sgdisk", "-v", (dir / "disk.img").string()}, &out), 0);
    // The text is checked as well as the exit code, so a run that ends normally but reports
    // problems fails the test.
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    // Cuts out the partition, which starts at 2048 * 512 = 1048576, because the FAT tools below
    // are given a plain volume starting at byte 0.
    std::vector<uint8_t> part(image->begin() + 2048 * 512, image->begin() + 2048 * 512 + (c.partitionMiB << 20));
    WriteFile(dir / "part.img", part);
    // With -n fsck.vfat only reports and repairs nothing, so the image has to be right as built.
    EXPECT_EQ(RunTool({"fsck.vfat", "-n", (dir / "part.img").string()}, &out), 0) << out;
    EXPECT_EQ(RunTool({"mtype", "-i", (dir / "part.img").string(), "::/EFI/Vendor/A long loader name.efi"}, &out), 0);
    // The comparison is exact, so out must hold mtype's output alone, with nothing left from the
    // earlier commands.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), Pattern(10, 6));

    auto disk = MakeMemoryDisk(*image);
    auto gpt = ReadGpt(*disk, 512);
    ASSERT_TRUE(gpt);
    auto fat = FatVolume::Mount(disk, gpt->partitions[0].firstLba * 512, gpt->partitions[0].SizeInBlocks() * 512);
    ASSERT_TRUE(fat);
    // Relies on the enumerators of FatType having the values 0, 1 and 2 in order of width.
    EXPECT_EQ(static_cast<int>(fat->Type()), c.bits == 12 ? 0 : c.bits == 16 ? 1 : 2);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(fat->ReadWhole(u"\\efi\\boot\\bootx64.efi", bytes), EFI_SUCCESS);
    EXPECT_EQ(bytes, loader);
    // bytes still holds the 100000-byte loader here, so an empty result shows that ReadWhole
    // replaces the old contents even for a file without data.
    ASSERT_EQ(fat->ReadWhole(u"\\EMPTY.TXT", bytes), EFI_SUCCESS);
    EXPECT_TRUE(bytes.empty());
  }
}

TEST(DiskBuilder, RefusesWhatDoesNotFit) {
  std::string error;
  DiskSpec spec;
  spec.sizeBytes = 4ull << 20;
  PartitionSpec p;
  p.sizeBytes = 8ull << 20;
  spec.partitions.push_back(p);
  EXPECT_FALSE(BuildDisk(spec, &error));
  EXPECT_NE(error.find("does not fit"), std::string::npos);
  // With size 0 the builder has to choose the size itself, and a 5 MiB file can't fit on a 4 MiB
  // disk however it chooses.
  spec.partitions[0].sizeBytes = 0;
  spec.partitions[0].files = {{u"\\big", std::vector<uint8_t>(5u << 20)}};
  EXPECT_FALSE(BuildDisk(spec, &error));
}

TEST(SparseDisk, ReadsZerosUntilWrittenAndKeepsWhatIsWritten) {
  auto disk = MakeSparseDisk(64ull << 20);
  EXPECT_EQ(disk->Size(), 64ull << 20);
  // Filled with 0xEE beforehand, so the zeros compared below must come from Read and not from the
  // buffer's initial state.
  std::vector<uint8_t> block(10000, 0xEE);
  ASSERT_TRUE(disk->Read(5000, block.data(), block.size()));
  EXPECT_EQ(block, std::vector<uint8_t>(10000, 0));

  // A write across block boundaries, then zeros over part of it: both land.
  auto data = Pattern(9000, 3);
  // Covers bytes 4000 to 12999.
  ASSERT_TRUE(disk->Write(4000, data.data(), data.size()));
  std::vector<uint8_t> zeros(100, 0);
  ASSERT_TRUE(disk->Write(8190, zeros.data(), zeros.size()));
  // The expected data gets the same change: disk offset 8190 is index 8190 - 4000 = 4190 in the
  // buffer.
  std::fill(data.begin() + 4190, data.begin() + 4290, 0);
  std::vector<uint8_t> back(9000);
  ASSERT_TRUE(disk->Read(4000, back.data(), back.size()));
  EXPECT_EQ(back, data);
  uint8_t edge[2] = {0xEE, 0xEE};
  // Bytes 3999 and 13000 are the direct neighbours of the written range and must still read as
  // zero.
  ASSERT_TRUE(disk->Read(3999, edge, 1));
  ASSERT_TRUE(disk->Read(13000, edge + 1, 1));
  EXPECT_EQ(edge[0], 0);
  EXPECT_EQ(edge[1], 0);

  // The last byte is on the disk; one past it is not.
  uint8_t one = 7;
  EXPECT_TRUE(disk->Write((64ull << 20) - 1, &one, 1));
  EXPECT_TRUE(disk->Read((64ull << 20) - 1, &one, 1));
  EXPECT_EQ(one, 7);
  EXPECT_FALSE(disk->Write(64ull << 20, &one, 1));
  // The first of the two bytes exists and the second doesn't; the whole read fails instead of
  // coming back short, unlike a file read on a FAT volume.
  EXPECT_FALSE(disk->Read((64ull << 20) - 1, back.data(), 2));
  // UINT64_MAX + 2 wraps to 1, so a bounds test that simply adds offset and length would accept
  // this read.
  EXPECT_FALSE(disk->Read(UINT64_MAX, back.data(), 2));
}

TEST(SparseDisk, FatBuilderWritesOnlyWhatItFormats) {
  // Over a disk full of 0xEE the built volume still reads back, and the
  // free clusters are left as they were.
  auto disk = MakeSparseDisk(24ull << 20);
  std::vector<uint8_t> fill(1 << 20, 0xEE);
  // The 1 MiB block divides the 24 MiB disk evenly, so the last write ends exactly at the disk's
  // end.
  for (uint64_t at = 0; at < disk->Size(); at += fill.size()) ASSERT_TRUE(disk->Write(at, fill.data(), fill.size()));
  FatLayout layout;
  layout.sizeBytes = 16ull << 20;
  // Matches the place the volume is written to: 2048 sectors * 512 = 1 MiB.
  layout.hiddenSectors = 2048;
  auto loader = Pattern(70000, 9);
  std::string error;
  ASSERT_TRUE(WriteFatVolume(layout, {{u"\\EFI\\BOOT\\BOOTX64.EFI", loader}}, *disk, 1 << 20, &error)) << error;
  auto fat = FatVolume::Mount(disk, 1 << 20, layout.sizeBytes);
  ASSERT_TRUE(fat);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(fat->ReadWhole(u"\\EFI\\BOOT\\BOOTX64.EFI", bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, loader);
  uint8_t tail[2] = {};
  // Reads the last two bytes of the 16 MiB volume. The small loader doesn't reach that far, so
  // they still show the old fill.
  ASSERT_TRUE(disk->Read((1 << 20) + layout.sizeBytes - 2, tail, 2));
  EXPECT_EQ(tail[0], 0xEE);
  EXPECT_EQ(tail[1], 0xEE);
  // Starting 512 bytes later than the last position that fits makes the volume overrun the disk by
  // one sector.
  EXPECT_FALSE(WriteFatVolume(layout, {}, *disk, disk->Size() - layout.sizeBytes + 512, &error));
}

// ---- MBR and El Torito ---------------------------------------------------------

TEST(Mbr, PrimaryAndLogicalPartitionsWithBoundedChain) {
  // 64 MiB are 131072 sectors, the limit that the partition ranges below are measured against.
  std::vector<uint8_t> image(64u << 20, 0);
  // Writes one 16-byte slot of the table at byte 446 and signs the sector with 55 AA. The same
  // helper serves the MBR and the EBRs, since both use this layout, and calling it again for a
  // slot replaces type, start and size.
  auto entry = [&](uint64_t sectorLba, int slot, uint8_t type, uint32_t start, uint32_t size) {
    uint8_t *e = image.data() + sectorLba * 512 + 446 + 16 * slot;
    e[4] = type;
    PutLe32(e + 8, start);
    PutLe32(e + 12, size);
    image[sectorLba * 512 + 510] = 0x55;
    image[sectorLba * 512 + 511] = 0xAA;
  };
  PutLe32(image.data() + 440, 0xCAFEF00D);
  entry(0, 0, 0x0C, 2048, 20480);
  entry(0, 1, 0x05, 30720, 40960);      // extended
  // A logical partition's start counts from its own EBR: 30720 + 2048 = 32768.
  entry(30720, 0, 0x83, 2048, 4096);    // first logical at 32768
  // A link counts from the start of the extended partition, not from the current EBR: 30720 +
  // 10240 = 40960.
  entry(30720, 1, 0x05, 10240, 20480);  // link to the next EBR at 40960
  entry(40960, 0, 0x07, 63, 1000);
  entry(40960, 1, 0x05, 0x7FFFFFFF, 10);  // link out of the extended partition
  entry(0, 2, 0x83, 100000, 1u << 30);    // runs past the disk
  auto mbr = ReadMbr(*MakeMemoryDisk(image), 512);
  ASSERT_TRUE(mbr);
  EXPECT_EQ(mbr->diskSignature, 0xCAFEF00Du);
  EXPECT_FALSE(mbr->protective);
  // The primary and the two logical partitions remain. The oversized primary and the link leading
  // outside are dropped without losing the others.
  ASSERT_EQ(mbr->partitions.size(), 3u);
  EXPECT_EQ(mbr->partitions[0].number, 1u);
  // Numbers 1 to 4 belong to the primary slots, so logical partitions start at 5 even though fewer
  // primaries are in use.
  EXPECT_EQ(mbr->partitions[1].number, 5u);
  EXPECT_EQ(mbr->partitions[1].startLba, 32768u);
  EXPECT_EQ(mbr->partitions[2].number, 6u);
  EXPECT_EQ(mbr->partitions[2].startLba, 40960u + 63);

  // An EBR linking to itself ends the walk instead of looping.
  entry(40960, 1, 0x05, 10240, 10);
  mbr = ReadMbr(*MakeMemoryDisk(image), 512);
  ASSERT_TRUE(mbr);
  EXPECT_EQ(mbr->partitions.size(), 3u);
}

// Builds a 200-sector CD image with a boot record in sector 17 and a catalog of two images, one
// BIOS and one EFI. The EFI entry takes its position and length from the arguments, and
// sectorCount is in units of 512 bytes, not CD sectors.
std::vector<uint8_t> CdImage(uint32_t catalogSector, uint32_t bootRba, uint16_t sectorCount) {
  std::vector<uint8_t> iso(200 * 2048, 0);
  uint8_t *brvd = iso.data() + 17 * 2048;
  std::memcpy(brvd + 1, "CD001", 5);
  brvd[6] = 1;
  std::memcpy(brvd + 7, "EL TORITO SPECIFICATION", 23);
  PutLe32(brvd + 0x47, catalogSector);
  // The modulo keeps the write inside the buffer when a test asks for a sector beyond the medium.
  // For 5000 the catalog lands in sector 0 while the boot record still points to 5000.
  uint8_t *cat = iso.data() + static_cast<size_t>(catalogSector % 200) * 2048;
  cat[0] = 1;
  cat[1] = 0;  // x86 validation platform
  cat[30] = 0x55;
  cat[31] = 0xAA;
  uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + Le16(cat + i));
  // The sixteen words of the validation entry must add up to zero. Here 0x0001 + 0xAA55 = 0xAA56,
  // so the checksum is 0x55AA. Its own field is still zero during the sum.
  PutLe16(cat + 28, static_cast<uint16_t>(-sum));
  cat[32] = 0x88;  // default entry: BIOS image
  PutLe16(cat + 38, 4);
  PutLe32(cat + 40, 30);
  cat[64] = 0x91;  // final section: EFI
  cat[65] = 0xEF;
  PutLe16(cat + 66, 1);
  cat[96] = 0x88;
  PutLe16(cat + 102, sectorCount);
  PutLe32(cat + 104, bootRba);
  return iso;
}

TEST(ElTorito, BootEntriesOfTheCatalog) {
  auto images = ReadElTorito(*MakeMemoryDisk(CdImage(20, 40, 400)));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].bootEntry, 0u);
  EXPECT_EQ(images[1].bootEntry, 1u);
  EXPECT_EQ(images[1].platformId, kElToritoPlatformEfi);
  EXPECT_EQ(images[1].startSector, 40u);
  // The catalog counts 512-byte units: 400 * 512 / 2048 = 100 CD sectors.
  EXPECT_EQ(images[1].sizeInSectors, 100u);
  // A sector count of 1 means "to the end of the medium".
  images = ReadElTorito(*MakeMemoryDisk(CdImage(20, 40, 1)));
  ASSERT_EQ(images.size(), 2u);
  // The medium has 200 sectors and the image starts at 40, which leaves 160.
  EXPECT_EQ(images[1].sizeInSectors, 160u);
  // Catalog beyond the medium, or a bad checksum: nothing.
  EXPECT_TRUE(ReadElTorito(*MakeMemoryDisk(CdImage(5000, 40, 4))).empty());
  auto bad = CdImage(20, 40, 4);
  // Flips a bit in the high byte of a word, so the sum becomes 0x0100 instead of zero.
  bad[20 * 2048 + 5] ^= 1;
  EXPECT_TRUE(ReadElTorito(*MakeMemoryDisk(bad)).empty());
}

// ---- host directory ------------------------------------------------------------

TEST(HostDirectory, ServesFilesAndNothingOutside) {
  TempDir dir;
  WriteFile(dir / "root" / "EFI" / "BOOT" / "BOOTX64.EFI", Pattern(77, 7));
  WriteFile(dir / "secret.txt", Pattern(5, 8));
  // The target exists, so not-found results for it below mean that the volume refuses to follow
  // the link, not that the file is missing.
  fs::create_symlink(dir / "secret.txt", dir / "root" / "link.txt");
  // Links to the parent of the served root, which would otherwise make the whole temporary
  // directory reachable by name.
  fs::create_directory_symlink(dir.Path(), dir / "root" / "up");
  auto vol = HostDirectoryVolume::Open(dir / "root");
  ASSERT_TRUE(vol);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(vol->ReadWhole(u"\\efi\\boot\\bootx64.efi", bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, Pattern(77, 7));
  EXPECT_EQ(vol->ReadWhole(u"\\link.txt", bytes), EFI_NOT_FOUND);
  EXPECT_EQ(vol->ReadWhole(u"\\up\\secret.txt", bytes), EFI_NOT_FOUND);
  // The parent step at the root must not leave the served directory, unlike the same step inside a
  // subdirectory of a volume.
  EXPECT_EQ(vol->ReadWhole(u"\\..\\secret.txt", bytes), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace sim_devices_test
