// PE builder and reader: images the builder makes read back with the fields
// they were given, and each broken header is refused with a message naming it.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/image/pe_builder.h"
#include "sim/image/pe_file.h"

namespace {

// Builds PE32, PE32+ and TE images in memory and passes the bytes to ReadPeFile, checking either
// the parsed fields or the refusal message. Most tests start from one two-section builder and
// change it before Build, so an image differs from the common one only in what the test is about.
// Where the parsed result is not enough, raw header fields are read from the file at computed
// offsets. Broken images come from two sources: a table of header changes applied through Malform,
// and sections placed at bad addresses.
std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// Returns the builder by value and not yet built, so each caller can chain more settings without
// affecting another test. The fill bytes 0xC3 and 0x11 differ, so a byte read at a section's file
// offset shows which section it belongs to.
sim::PeBuilder TwoSectionImage(sim::PeKind kind) {
  sim::PeBuilder b;
  b.Kind(kind)
      .Subsystem(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER)
      .AddSection(".text", Bytes(0x300, 0xC3), EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE)
      .AddSection(".data", Bytes(0x80, 0x11));
  return b;
}

template <typename T>
T ReadField(const std::vector<uint8_t> &file, size_t offset) {
  T v;
  // Header fields may lie at any offset in the byte vector, so they are copied out rather than
  // read through a cast pointer. The caller must keep offset plus sizeof(T) within the file.
  std::memcpy(&v, file.data() + offset, sizeof(T));
  return v;
}

TEST(PeImage, Pe32PlusReadsBackWhatWasBuilt) {
  // This base lies above 4 GiB, so it survives only if the 64-bit ImageBase field is written and
  // read in full.
  auto file = TwoSectionImage(sim::PeKind::Pe32Plus).ImageBase(0x180000000ull).Build();
  auto r = sim::ReadPeFile(file);
  ASSERT_TRUE(r) << r.error;
  const auto &info = *r.info;
  EXPECT_EQ(info.kind, sim::PeKind::Pe32Plus);
  EXPECT_EQ(info.machine, IMAGE_FILE_MACHINE_X64);
  EXPECT_EQ(info.subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(info.imageBase, 0x180000000ull);
  EXPECT_EQ(info.peHeaderOffset, sim::PeBuilder::kDefaultLfanew);
  EXPECT_EQ(info.numberOfRvaAndSizes, 16u);
  ASSERT_EQ(info.sections.size(), 2u);
  EXPECT_EQ(info.sections[0].name, ".text");
  EXPECT_EQ(info.sections[0].virtualSize, 0x300u);
  EXPECT_EQ(info.sections[0].sizeOfRawData, 0x400u);  // rounded to FileAlignment
  // No entry point was set, so this is the builder's default: the start of the first section.
  EXPECT_EQ(info.entryRva, info.sections[0].virtualAddress);
  EXPECT_GE(info.sections[0].pointerToRawData, info.sizeOfHeaders);
  EXPECT_EQ(file[info.sections[1].pointerToRawData], 0x11);
  EXPECT_EQ(info.sizeOfImage % 0x1000, 0u);
  EXPECT_FALSE(info.certificateTable);
}

TEST(PeImage, Pe32UsesTheShortOptionalHeader) {
  auto file = TwoSectionImage(sim::PeKind::Pe32).Machine(IMAGE_FILE_MACHINE_I386).ImageBase(0x400000).Build();
  auto r = sim::ReadPeFile(file);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.info->kind, sim::PeKind::Pe32);
  EXPECT_EQ(r.info->machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(r.info->imageBase, 0x400000u);
  // 0x80 is where the PE signature starts and 4 is its size, which leads to the COFF header. 224
  // is the 96 fixed bytes of a PE32 optional header plus 16 directories of 8 bytes.
  EXPECT_EQ(ReadField<uint16_t>(file, 0x80 + 4 + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader)), 224);
}

TEST(PeImage, FewerDirectoriesShrinkTheOptionalHeader) {
  auto file = TwoSectionImage(sim::PeKind::Pe32Plus).NumberOfRvaAndSizes(4).Build();
  auto r = sim::ReadPeFile(file);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.info->numberOfRvaAndSizes, 4u);
  EXPECT_EQ(r.info->directories.size(), 4u);
  // A PE32+ optional header has 112 fixed bytes, and 4 directories of 8 bytes add 32. The section
  // table starts right after it, so a size that did not shrink would make the reader look for
  // sections in the wrong place.
  EXPECT_EQ(ReadField<uint16_t>(file, 0x80 + 4 + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader)), 112 + 32);
}

TEST(PeImage, CertificateTableFollowsSectionsAndTrailingBytes) {
  std::vector<uint8_t> signedData = {0x30, 0x82, 0x01, 0x02, 0xAA};
  auto cert = sim::WrapPkcs7(signedData);
  auto file = TwoSectionImage(sim::PeKind::Pe32Plus).TrailingBytes(Bytes(5, 0xEE)).Certificate(cert).Build();
  auto r = sim::ReadPeFile(file);
  ASSERT_TRUE(r) << r.error;
  ASSERT_TRUE(r.info->certificateTable);
  const auto table = *r.info->certificateTable;
  // Unlike the other directories, this one holds a file offset in VirtualAddress, not an RVA, so
  // it can be compared with the file size below.
  EXPECT_EQ(table.VirtualAddress % 8, 0u);
  EXPECT_EQ(table.Size, cert.size());
  EXPECT_EQ(table.VirtualAddress + table.Size, file.size());
  const auto &last = r.info->sections.back();
  EXPECT_EQ(file[last.pointerToRawData + last.sizeOfRawData], 0xEE);  // trailing bytes sit between
  WIN_CERTIFICATE header = ReadField<WIN_CERTIFICATE>(file, table.VirtualAddress);
  // dwLength counts the 8-byte header and the 5 data bytes, 13 in all, without the padding that
  // brings the whole certificate to a multiple of 8. The directory's Size does include that
  // padding.
  EXPECT_EQ(header.dwLength, 8 + signedData.size());
  EXPECT_EQ(header.wRevision, WIN_CERT_REVISION_2_0);
  EXPECT_EQ(header.wCertificateType, WIN_CERT_TYPE_PKCS_SIGNED_DATA);
  EXPECT_EQ(cert.size() % 8, 0u);
}

TEST(PeImage, UefiGuidCertificateCarriesItsType) {
  std::vector<uint8_t> data = {1, 2, 3};
  auto cert = sim::WrapUefiGuidCertificate(EFI_CERT_TYPE_PKCS7_GUID, data);
  auto header = ReadField<WIN_CERTIFICATE_UEFI_GUID>(cert, 0);
  EXPECT_EQ(header.Hdr.wCertificateType, WIN_CERT_TYPE_EFI_GUID);
  // The fixed part is the 8-byte header plus the 16-byte type GUID; the 3 data bytes follow it.
  EXPECT_EQ(header.Hdr.dwLength, 24u + 3u);
  EXPECT_TRUE(header.CertType == EFI_CERT_TYPE_PKCS7_GUID);
}

TEST(PeImage, ChecksumMatchesTheStandardSum) {
  auto file = TwoSectionImage(sim::PeKind::Pe32Plus).ComputeChecksum().Build();
  auto r = sim::ReadPeFile(file);
  ASSERT_TRUE(r) << r.error;
  // The 24 bytes are the 4-byte PE signature and the 20-byte COFF header.
  const size_t checksumOffset = 0x80 + 24 + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum);
  // Without this, a field never filled in and a sum that returned 0 would agree and pass.
  EXPECT_NE(r.info->checksum, 0u);
  EXPECT_EQ(r.info->checksum, sim::PeChecksum(file, checksumOffset));
  // The sum ignores its own field, so it is stable once written.
  file[checksumOffset] ^= 0xFF;
  EXPECT_EQ(r.info->checksum, sim::PeChecksum(file, checksumOffset));
  // A tiny known input: words 0x0201 + 0x0403 (field elsewhere) + length 4.
  std::vector<uint8_t> tiny = {1, 2, 3, 4};
  // Offset 100 lies outside the 4 bytes, so no word is skipped as the checksum field. The words
  // are little-endian: 0x0201 + 0x0403 + 4 = 0x0608.
  EXPECT_EQ(sim::PeChecksum(tiny, 100), 0x0201u + 0x0403u + 4u);
}

TEST(PeImage, TeImageKeepsSectionsAndAdjustsOffsets) {
  // Same layout as the TE image: RVAs equal file offsets.
  auto pe = TwoSectionImage(sim::PeKind::Pe32Plus).SectionAlignment(0x200).Build();
  auto te = TwoSectionImage(sim::PeKind::Te).Build();
  auto rp = sim::ReadPeFile(pe);
  auto rt = sim::ReadPeFile(te);
  ASSERT_TRUE(rp) << rp.error;
  ASSERT_TRUE(rt) << rt.error;
  EXPECT_EQ(rt.info->kind, sim::PeKind::Te);
  EXPECT_EQ(ReadField<uint16_t>(te, 0), EFI_TE_IMAGE_HEADER_SIGNATURE);
  // 0x80 + 24 + 240 gives 392 stripped bytes, where 240 is 112 fixed bytes plus 16 directories.
  // The 40-byte TE header takes their place, so everything after it moves down by 392 - 40 = 352
  // bytes.
  const uint32_t stripped = rt.info->teStrippedSize;
  EXPECT_EQ(stripped, 0x80u + 24 + 240);  // everything before the section table
  EXPECT_EQ(rt.info->sections[0].virtualAddress, rp.info->sections[0].pointerToRawData);
  EXPECT_EQ(pe.size() - te.size(), stripped - 40);
  ASSERT_EQ(rt.info->sections.size(), 2u);
  EXPECT_EQ(rt.info->sections[1].virtualAddress, rp.info->sections[1].virtualAddress);
  // The reader reports offsets into the TE file itself, already moved down by 352, so they index
  // the bytes directly, as the next check does. RVAs stay as they are in the PE image.
  EXPECT_EQ(rt.info->sections[1].pointerToRawData, rp.info->sections[1].pointerToRawData - (stripped - 40));
  EXPECT_EQ(te[rt.info->sections[1].pointerToRawData], 0x11);
  EXPECT_EQ(rt.info->subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(rt.info->entryRva, rp.info->entryRva);
}

TEST(PeImage, SubsystemGivesLoaderMemoryTypes) {
  EXPECT_EQ(sim::MemoryTypesForSubsystem(10)->code, EfiLoaderCode);
  EXPECT_EQ(sim::MemoryTypesForSubsystem(10)->data, EfiLoaderData);
  EXPECT_EQ(sim::MemoryTypesForSubsystem(11)->data, EfiBootServicesData);
  EXPECT_EQ(sim::MemoryTypesForSubsystem(12)->code, EfiRuntimeServicesCode);
  // A subsystem that is not one of the EFI kinds gives an empty result, so callers have to test it
  // before using the memory types.
  EXPECT_FALSE(sim::MemoryTypesForSubsystem(2));  // a Windows GUI subsystem
}

struct MalformedCase {
  const char *what;
  sim::PeKind kind;
  // Changes the malformations before the build. The table's generic lambdas are instantiated for
  // this parameter type when they are stored here.
  std::function<void(sim::PeMalformations &)> breakIt;
  const char *expectedError;  // a fragment of the reader's message
};

class PeMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PeMalformed, IsRefusedWithAClearMessage) {
  const auto &c = GetParam();
  sim::PeMalformations m;
  c.breakIt(m);
  // Every image carries a certificate, so the entry that breaks the certificate table differs from
  // the others only in its directory. Build applies the malformations, so the builder does not
  // correct the broken values.
  auto file = TwoSectionImage(c.kind).Certificate(sim::WrapPkcs7(Bytes(16, 0x30))).Malform(m).Build();
  auto r = sim::ReadPeFile(file);
  ASSERT_FALSE(r) << c.what;
  EXPECT_NE(r.error.find(c.expectedError), std::string::npos) << c.what << ": " << r.error;
}

// Each entry breaks one field and expects the message for that field. Truncating at 0x80 + 10
// leaves 6 of the 20 COFF header bytes, and 0x80 + 60 leaves 36 bytes of optional header. Two
// section headers end at 392 + 80 = 0x1D8, so SizeOfHeaders 0x100 falls short of them. Six
// directories need 112 + 48 = 160 bytes, which contradicts the 240 the header still declares. A
// stripped size of 8 is less than the 40-byte TE header.
const MalformedCase kMalformed[] = {
    {"e_lfanew past the end", sim::PeKind::Pe32Plus, [](auto &m) { m.eLfanew = 0x100000; }, "e_lfanew"},
    {"e_lfanew at a non-PE spot", sim::PeKind::Pe32Plus, [](auto &m) { m.eLfanew = 0x10; }, "no PE signature"},
    {"no known signature", sim::PeKind::Pe32Plus, [](auto &m) { m.dosSignature = 0x1234; }, "not an image"},
    {"unknown magic", sim::PeKind::Pe32Plus, [](auto &m) { m.magic = 0x0107; }, "magic"},
    {"truncated inside the optional header", sim::PeKind::Pe32Plus, [](auto &m) { m.truncateTo = 0x80 + 60; },
     "optional header"},
    {"truncated inside the COFF header", sim::PeKind::Pe32Plus, [](auto &m) { m.truncateTo = 0x80 + 10; }, "COFF"},
    {"NumberOfRvaAndSizes above 16", sim::PeKind::Pe32Plus, [](auto &m) { m.numberOfRvaAndSizes = 17; }, "exceeds 16"},
    {"NumberOfRvaAndSizes disagrees with the header size", sim::PeKind::Pe32Plus,
     [](auto &m) { m.numberOfRvaAndSizes = 6; }, "does not match NumberOfRvaAndSizes"},
    {"SizeOfOptionalHeader too small", sim::PeKind::Pe32, [](auto &m) { m.sizeOfOptionalHeader = 40; },
     "smaller than the fixed"},
    {"SizeOfHeaders short of the section table", sim::PeKind::Pe32Plus, [](auto &m) { m.sizeOfHeaders = 0x100; },
     "does not cover the section table"},
    {"SizeOfHeaders beyond the file", sim::PeKind::Pe32Plus, [](auto &m) { m.sizeOfHeaders = 0x100000; },
     "larger than the file"},
    {"SizeOfImage too small", sim::PeKind::Pe32Plus, [](auto &m) { m.sizeOfImage = 0x100; }, "SizeOfImage"},
    {"more sections than the table holds", sim::PeKind::Pe32Plus, [](auto &m) { m.numberOfSections = 200; },
     "section table"},
    {"certificate table past the end", sim::PeKind::Pe32Plus,
     [](auto &m) {
       // The offset 0x800 is a multiple of 8; it is the size of 1 MiB, larger than the whole
       // image, that takes the table past the end.
       m.securityDirectory = EFI_IMAGE_DATA_DIRECTORY{0x800, 0x100000};
     },
     "certificate table"},
    {"section raw data cut off", sim::PeKind::Pe32Plus, [](auto &m) { m.truncateTo = 0x500; }, "runs past the end"},
    {"TE stripped size below the TE header", sim::PeKind::Te, [](auto &m) { m.teStrippedSize = 8; }, "StrippedSize"},
    {"TE BaseOfCode inside the stripped part", sim::PeKind::Te, [](auto &m) { m.teBaseOfCode = 0x10; }, "BaseOfCode"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PeMalformed, ::testing::ValuesIn(kMalformed));

TEST(PeImage, SectionLayoutFaultsAreRefused) {
  sim::PeSectionSpec overlapping;
  overlapping.name = ".over";
  overlapping.data = Bytes(0x10, 1);
  // The address is set by hand because the default placement would not collide. The message has to
  // name both sections, the later one first.
  overlapping.virtualAddress = 0x1100;  // inside .text at 0x1000..0x1400
  auto r1 = sim::ReadPeFile(TwoSectionImage(sim::PeKind::Pe32Plus).AddSection(overlapping).Build());
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error.find("section .over overlaps .text"), std::string::npos) << r1.error;

  sim::PeSectionSpec intoHeaders;
  intoHeaders.name = ".hdr";
  intoHeaders.data = Bytes(0x10, 1);
  // File offset 0x20 is inside the DOS header, so the section's raw data would share bytes with
  // the headers.
  intoHeaders.pointerToRawData = 0x20;
  auto r2 = sim::ReadPeFile(TwoSectionImage(sim::PeKind::Pe32Plus).AddSection(intoHeaders).Build());
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error.find("overlaps the headers"), std::string::npos) << r2.error;

  sim::PeSectionSpec outside;
  outside.name = ".far";
  outside.data = Bytes(0x10, 1);
  // The header alone claims this offset; the built file stays small, so the reader must compare
  // the section's end with the real file size.
  outside.pointerToRawData = 0x7FFFFFF0;
  auto r3 = sim::ReadPeFile(TwoSectionImage(sim::PeKind::Pe32Plus).AddSection(outside).Build());
  ASSERT_FALSE(r3);
  EXPECT_NE(r3.error.find("runs past the end of the file"), std::string::npos) << r3.error;
}

TEST(PeImage, EmptyRawSectionIsAccepted) {
  sim::PeSectionSpec bss;
  bss.name = ".bss";
  // Only a virtual size is given and data stays empty: the section takes up memory once loaded but
  // no bytes in the file.
  bss.virtualSize = 0x2000;
  bss.characteristics = EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA;
  auto r = sim::ReadPeFile(TwoSectionImage(sim::PeKind::Pe32Plus).AddSection(bss).Build());
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.info->sections[2].sizeOfRawData, 0u);
  // A raw pointer of 0 would lie in the headers if it counted, so the overlap check that refuses
  // .hdr above must not apply to a section with no raw data.
  EXPECT_EQ(r.info->sections[2].pointerToRawData, 0u);
}

}  // namespace
