// Which bytes HashImage hands to the hash function, on crafted images: the
// header regions around the checksum and the certificate-table entry, the
// sections in file order, the trailing data, and the cases it must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/image/pe_builder.h"
#include "test_support.h"
#include "uefi/signature_list.h"

namespace authtest {
namespace {

// Compares the byte ranges that HashImage passes to the signature service with ranges worked out
// separately from the headers of the same image. A recording service placed in
// State().SignatureService turns each address into an offset from the image start and forwards the
// call to the host's hash code, so the digest is real. One table lists images that must hash and
// the layout expected of them; a second lists images that must be refused with the digest record
// left empty. Cases hold build functions, so each image is made inside its own test.
struct Region {
  size_t offset;
  size_t length;
  bool operator==(const Region &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Region &r) {
  return os << "{0x" << std::hex << r.offset << ", 0x" << r.length << std::dec << "}";
}

// Records the regions of each HashRegions call (as offsets into the image)
// and hashes them with the host service.
struct RecordingService {
  SignatureServiceProtocol protocol{};
  // Must be the start of the image being hashed, set after SetImage; the recorded offsets mean
  // nothing otherwise.
  const uint8_t *base = nullptr;
  std::vector<Region> regions;
  int calls = 0;

  static EFI_STATUS EFIAPI Hash(SignatureServiceProtocol *This, const EFI_GUID *algorithm, UINTN count,
                                const void *const *addresses, const UINTN *lengths, UINT8 *digest) {
    auto *self = reinterpret_cast<RecordingService *>(This);
    ++self->calls;
    self->regions.clear();
    for (UINTN i = 0; i < count; ++i) {
      self->regions.push_back({static_cast<size_t>(static_cast<const uint8_t *>(addresses[i]) - self->base),
                               static_cast<size_t>(lengths[i])});
    }
    return sim::SignatureService::HashRegions(algorithm, count, addresses, lengths, digest);
  }
  RecordingService() { protocol.HashRegions = Hash; }
};
// Hash casts the protocol pointer it receives to the whole record, which works only while the
// protocol is the first member.
static_assert(offsetof(RecordingService, protocol) == 0);

Bytes Fill(size_t size, uint8_t value) { return Bytes(size, value); }

sim::PeSectionSpec Section(const char *name, size_t size, uint8_t fill) {
  sim::PeSectionSpec s;
  s.name = name;
  s.data = Fill(size, fill);
  return s;
}

// Copying avoids a misaligned read, since a header field can lie at any offset. There is no bounds
// check: offset plus sizeof(T) must lie inside the image.
template <typename T>
T At(const Bytes &image, size_t offset) {
  T v;
  std::memcpy(&v, image.data() + offset, sizeof(T));
  return v;
}

constexpr size_t Lfanew = sim::PeBuilder::kDefaultLfanew;

struct RegionCase {
  const char *name;
  std::function<Bytes()> build;
  // Expected: header regions (2 or 3), then the sections hashed, by index in
  // the section table, then the trailing bytes hashed (0: no trailing region).
  size_t headerRegions;
  std::vector<size_t> sectionOrder;
  size_t trailing;
  bool pe32Layout = false;  // certificate-table entry at PE32's place
};

void PrintTo(const RegionCase &c, std::ostream *os) { *os << c.name; }

std::vector<Region> Expected(const Bytes &image, const RegionCase &c) {
  // Offsets count from the PE signature: 4 bytes of signature and 20 of file header put the
  // optional header at 24. The directories start 112 bytes into it for PE32+ and 96 for PE32, and
  // the security entry is the fifth of 8 bytes each, so 24 + 112 + 32 = 168 and 24 + 96 + 32 =
  // 152.
  size_t certEntry = Lfanew + (c.pe32Layout ? 152 : 168);
  size_t sizeOfHeaders = At<uint32_t>(image, Lfanew + 24 + 60);
  // The checksum is at 24 + 64 = 88 and is 4 bytes long, so hashing stops there and goes on at 92.
  std::vector<Region> regions{{0, Lfanew + 88}};
  if (c.headerRegions == 2) {
    regions.push_back({Lfanew + 92, sizeOfHeaders - (Lfanew + 92)});
  } else {
    regions.push_back({Lfanew + 92, certEntry - (Lfanew + 92)});
    regions.push_back({certEntry + 8, sizeOfHeaders - (certEntry + 8)});
  }
  size_t table = Lfanew + 24 + At<uint16_t>(image, Lfanew + 4 + 16);
  // Trailing data starts at the sum of the bytes hashed so far, not at the end of the last
  // section; the two differ when sections overlap.
  size_t hashed = sizeOfHeaders;
  for (size_t index : c.sectionOrder) {
    auto header = At<EFI_IMAGE_SECTION_HEADER>(image, table + index * sizeof(EFI_IMAGE_SECTION_HEADER));
    regions.push_back({header.PointerToRawData, header.SizeOfRawData});
    hashed += header.SizeOfRawData;
  }
  if (c.trailing != 0) regions.push_back({hashed, c.trailing});
  return regions;
}

class HashRegionsTest : public ::testing::TestWithParam<RegionCase> {};

TEST_P(HashRegionsTest, HashesExactlyTheAuthenticodeRegions) {
  const RegionCase &c = GetParam();
  ImageAuthHarness harness;
  RecordingService recorder;
  // Replaces the service the harness installed, so it has to follow the harness's construction.
  imageauth::State().SignatureService = &recorder.protocol;
  harness.SetImage(c.build());
  recorder.base = harness.Image().data();
  ASSERT_TRUE(imageauth::HashImage(imageauth::HASH_ALG_SHA256));
  EXPECT_EQ(recorder.regions, Expected(harness.Image(), c));
  EXPECT_EQ(imageauth::State().CurrentDigest.Size, 32u);
  EXPECT_EQ(harness.LivePool(), 0u) << "the sorted section copy must be released";
}

std::vector<sim::PeSectionSpec> ManySections(size_t count) {
  std::vector<sim::PeSectionSpec> sections;
  for (size_t i = 0; i < count; ++i) sections.push_back(Section(".s", 0x200, static_cast<uint8_t>(i)));
  return sections;
}

Bytes WithSections(sim::PeBuilder builder, std::vector<sim::PeSectionSpec> sections) {
  for (auto &s : sections) builder.AddSection(std::move(s));
  return builder.Build();
}

// NoCertificateEntryTwoHeaderRegions has directories 0 to 3 only, so the security entry, number 4,
// is absent and just the checksum is skipped. In IA64WithPe32MagicReadAsPe32Plus the entry is
// expected at 168 in spite of the magic. In the last case 24 sections and three header regions
// make 27; TwentyEightRegions in the refusal table has one section more.
const RegionCase RegionCases[] = {
    {"CertificateEntrySkipped",
     [] {
       return WithSections(sim::PeBuilder(), {Section(".text", 0x300, 1), Section(".data", 0x200, 2)});
     },
     3,
     {0, 1},
     0},
    {"Pe32CertificateEntrySkipped",
     [] {
       return WithSections(sim::PeBuilder().Kind(sim::PeKind::Pe32).Machine(IMAGE_FILE_MACHINE_I386),
                           {Section(".text", 0x300, 1)});
     },
     3,
     {0},
     0,
     true},
    {"NoCertificateEntryTwoHeaderRegions",
     [] { return WithSections(sim::PeBuilder().NumberOfRvaAndSizes(4), {Section(".text", 0x200, 1)}); },
     2,
     {0},
     0},
    {"SectionsInFileOrder",
     [] {
       auto late = Section(".late", 0x200, 1);
       // The table lists .late first, but its data lies after .early, so index 1 is expected
       // before index 0. The two sections account for all 0x400 filler bytes and leave no trailing
       // data.
       late.pointerToRawData = 0x400;
       auto early = Section(".early", 0x200, 2);
       early.pointerToRawData = 0x200;
       return WithSections(sim::PeBuilder().TrailingBytes(Fill(0x400, 9)), {late, early});
     },
     3,
     {1, 0},
     0},
    {"EqualFileOffsetsKeepTableOrder",
     [] {
       auto first = Section(".first", 0x200, 1);
       first.pointerToRawData = 0x200;
       auto second = Section(".second", 0x100, 2);
       // Same offset as .first, so only the table order can decide. The sizes add up to 0x300
       // although the sections overlap, so 0x100 of the 0x400 filler bytes is left to hash as
       // trailing data.
       second.pointerToRawData = 0x200;
       second.sizeOfRawData = 0x100;
       return WithSections(sim::PeBuilder().TrailingBytes(Fill(0x400, 9)), {first, second});
     },
     3,
     {0, 1},
     0x100},
    {"EmptySectionIgnoredWhateverItsOffset",
     [] {
       auto empty = Section(".bss", 0, 0);
       // Far past the end of the file, which must not matter because the section has no bytes to
       // hash.
       empty.pointerToRawData = 0xFFFFFF00;
       empty.sizeOfRawData = 0;
       return WithSections(sim::PeBuilder(), {Section(".text", 0x200, 1), empty});
     },
     3,
     {0},
     0},
    {"TrailingDataHashed",
     [] { return WithSections(sim::PeBuilder().TrailingBytes(Fill(0x30, 7)), {Section(".text", 0x200, 1)}); },
     3,
     {0},
     0x30},
    {"TrailingDataBeforeCertificateTable",
     [] {
       // The trailing region ends where the certificate table begins, so 0x28 bytes are hashed and
       // the 0x40 bytes of the table are not.
       return WithSections(sim::PeBuilder().TrailingBytes(Fill(0x28, 7)).Certificate(Fill(0x40, 0xCC)),
                           {Section(".text", 0x200, 1)});
     },
     3,
     {0},
     0x28},
    {"CertificateTableExcluded",
     [] { return WithSections(sim::PeBuilder().Certificate(Fill(0x40, 0xCC)), {Section(".text", 0x200, 1)}); },
     3,
     {0},
     0},
    {"IA64WithPe32MagicReadAsPe32Plus",
     [] {
       // An IA-64 image whose optional header is PE32+ but whose magic says PE32.
       return WithSections(sim::PeBuilder().Machine(IMAGE_FILE_MACHINE_IA64).Malform({.magic = 0x10B}),
                           {Section(".text", 0x200, 1)});
     },
     3,
     {0},
     0},
    {"TwentySevenRegionsAllowed",
     [] { return WithSections(sim::PeBuilder(), ManySections(24)); },
     3,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23},
     0},
};

// The lambda turns the case name into the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Images, HashRegionsTest, ::testing::ValuesIn(RegionCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
  const char *name;
  std::function<Bytes()> build;
  UINTN algorithm = imageauth::HASH_ALG_SHA256;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class HashRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// A refused image leaves no digest behind, not even the previous image's.
TEST_P(HashRefusalTest, FailsWithoutDigest) {
  ImageAuthHarness harness;
  harness.SetImage(WithSections(sim::PeBuilder(), {Section(".text", 0x200, 1)}));
  // SHA-512 fills all 64 digest bytes, so any byte that the refused image leaves in place shows up
  // below.
  ASSERT_TRUE(imageauth::HashImage(imageauth::HASH_ALG_SHA512));
  harness.SetImage(GetParam().build());
  EXPECT_FALSE(imageauth::HashImage(GetParam().algorithm));
  const imageauth::DigestRecord &digest = imageauth::State().CurrentDigest;
  EXPECT_EQ(digest.AlgorithmIndex, imageauth::HASH_ALG_NONE);
  EXPECT_EQ(digest.Size, 0u);
  EXPECT_EQ(Bytes(digest.Digest, digest.Digest + 64), Bytes(64, 0));
  EXPECT_EQ(harness.LivePool(), 0u);
}

Bytes Patched(Bytes image, size_t offset, uint32_t value) {
  std::memcpy(image.data() + offset, &value, sizeof(value));
  return image;
}

// SizeOfHeadersBeforeCertificateEntry ends the headers at 170, inside the entry at 168 to 176,
// where the length of the third header region would be 170 - 176 and wrap. A table of 0xFFFF
// section headers at 40 bytes each needs about 2.6 MB. TruncatedHeaders keeps 0x100 bytes, while a
// PE32+ optional header ends at least 264 bytes into the file. Algorithm 4 is one past the valid
// indices 0 to 3, on an image that is otherwise fine.
const RefusalCase RefusalCases[] = {
    {"TwentyEightRegions", [] { return WithSections(sim::PeBuilder(), ManySections(25)); }},
    {"CertificateTableLargerThanWhatRemains",
     [] {
       Bytes image = WithSections(sim::PeBuilder().Certificate(Fill(0x40, 0xCC)), {Section(".text", 0x200, 1)});
       // Security directory Size (PE32+) grown past the end of the file.
       return Patched(image, Lfanew + 168 + 4, 0x48);
     }},
    {"SectionPastEndOfFile",
     [] {
       auto s = Section(".text", 0x200, 1);
       s.pointerToRawData = 0x200;
       s.sizeOfRawData = 0x10000;
       return WithSections(sim::PeBuilder(), {s});
     }},
    {"SectionTableLargerThanFile",
     [] { return WithSections(sim::PeBuilder().Malform({.numberOfSections = 0xFFFF}), {Section(".text", 0x200, 1)}); }},
    {"SizeOfHeadersPastEndOfFile",
     [] { return WithSections(sim::PeBuilder().Malform({.sizeOfHeaders = 0x100000}), {Section(".t", 0x200, 1)}); }},
    {"SizeOfHeadersBeforeCertificateEntry",
     [] { return WithSections(sim::PeBuilder().Malform({.sizeOfHeaders = Lfanew + 170}), {Section(".t", 0x200, 1)}); }},
    {"NotPe", [] { return WithSections(sim::PeBuilder().Kind(sim::PeKind::Te), {Section(".text", 0x200, 1)}); }},
    {"UnknownMagic",
     [] { return WithSections(sim::PeBuilder().Malform({.magic = 0x107}), {Section(".t", 0x200, 1)}); }},
    {"TruncatedHeaders", [] { return WithSections(sim::PeBuilder().Malform({.truncateTo = 0x100}), {}); }},
    {"AlgorithmOutOfRange", [] { return WithSections(sim::PeBuilder(), {Section(".text", 0x200, 1)}); }, 4},
};

INSTANTIATE_TEST_SUITE_P(Images, HashRefusalTest, ::testing::ValuesIn(RefusalCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HashImage, WithoutSignatureServiceFails) {
  ImageAuthHarness harness;
  harness.SetImage(WithSections(sim::PeBuilder(), {Section(".text", 0x200, 1)}));
  imageauth::State().SignatureService = nullptr;
  EXPECT_FALSE(imageauth::HashImage(imageauth::HASH_ALG_SHA256));
  EXPECT_EQ(imageauth::State().CurrentDigest.AlgorithmIndex, imageauth::HASH_ALG_NONE);
}

// Each algorithm fills the size and certificate type that db and dbx
// entries are matched with.
TEST(HashImage, DigestRecordPerAlgorithm) {
  struct Expect {
    UINTN index;
    UINTN size;
    EFI_GUID type;
  };
  ImageAuthHarness harness;
  harness.SetImage(WithSections(sim::PeBuilder(), {Section(".text", 0x200, 1)}));
  for (const Expect &e : {Expect{0, 20, EFI_CERT_SHA1_GUID}, Expect{1, 32, EFI_CERT_SHA256_GUID},
                          Expect{2, 48, EFI_CERT_SHA384_GUID}, Expect{3, 64, EFI_CERT_SHA512_GUID}}) {
    ASSERT_TRUE(imageauth::HashImage(e.index));
    const imageauth::DigestRecord &d = imageauth::State().CurrentDigest;
    EXPECT_EQ(d.AlgorithmIndex, e.index);
    EXPECT_EQ(d.Size, e.size);
    EXPECT_TRUE(d.CertType == e.type);
    // Bytes past the digest must be zero: SHA-1 fills 20 of the 64 and leaves 44.
    EXPECT_EQ(Bytes(d.Digest + d.Size, d.Digest + 64), Bytes(64 - d.Size, 0));
  }
}

}  // namespace
}  // namespace authtest
