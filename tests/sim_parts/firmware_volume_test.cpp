// Firmware volumes: the FV2 and FVB protocols over volume bytes built from a
// description, read the way DXE drivers read them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "sim/fv/firmware_volume.h"
#include "sim/image/pe_builder.h"
#include "zynboot/firmware_load_file.h"

namespace {

constexpr EFI_GUID kVolume = MakeGuid("7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1");
constexpr EFI_GUID kShell = BuiltInShellFileGuid;
constexpr EFI_GUID kOrderFile = MakeGuid("12BFCA88-7A2F-4AB5-9A5D-C40CA68BF75F");
constexpr EFI_GUID kOrderSection = MakeGuid("962BA95F-4704-478E-8E03-470951F0F99A");
// Sits in the same file as kOrderSection and ahead of it, so a reader looking for the latter has
// to step through instances and compare the subtype GUID.
constexpr EFI_GUID kOtherSection = MakeGuid("00000000-1111-2222-3333-444444444444");
constexpr EFI_GUID kRawFile = MakeGuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
// Names a file that is built into the volume and marked deleted, so lookups must miss it although
// its bytes are there.
constexpr EFI_GUID kGone = MakeGuid("DEADDEAD-0000-0000-0000-000000000000");

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

// Builds one volume per test with a shell application, a file of several sections, a raw file and
// a deleted file. The tests read it through proto, and the allocation list shows which calls took
// memory from the platform.
class FirmwareVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as a member so that a test can compare the PE32 section with it byte for byte.
    image = sim::PeBuilder().AddSection(".text", std::vector<uint8_t>(0x40, 0xC3)).Build();
    sim::FvSpec spec;
    spec.name = kVolume;
    spec.files.push_back(
        {kShell, EFI_FV_FILETYPE_APPLICATION, {sim::FvSection::Pe32(image), sim::FvSection::UserInterface(u"Shell")}});
    // The order of sections matters to the tests: the two subtype sections are instances 0 and 1
    // of their type, and the raw one is instance 2 when all types are counted.
    spec.files.push_back({kOrderFile,
                          EFI_FV_FILETYPE_FREEFORM,
                          {sim::FvSection::FreeformSubtype(kOtherSection, Bytes({9})),
                           sim::FvSection::FreeformSubtype(kOrderSection, Bytes({2, 0, 0x42, 0, 0x43, 0})),
                           sim::FvSection::Raw(Bytes({1, 2, 3}))}});
    // Has a body of bytes and no sections, so reading the whole file works while reading a section
    // from it does not.
    sim::FvFileSpec raw{kRawFile, EFI_FV_FILETYPE_RAW, {}, Bytes({0xA, 0xB, 0xC, 0xD, 0xE}), FFS_ATTRIB_CHECKSUM};
    spec.files.push_back(raw);
    sim::FvFileSpec deleted{kGone, EFI_FV_FILETYPE_DRIVER, {sim::FvSection::Raw(Bytes({1}))}};
    deleted.deleted = true;
    spec.files.push_back(deleted);
    // Stands in for the platform's pool. Each block is recorded, so tests can count allocations,
    // and a zero-byte request still asks malloc for one byte because malloc(0) may return null.
    fv = sim::FirmwareVolume::Create(spec, [this](size_t n) {
      void *p = std::malloc(n ? n : 1);
      allocations.push_back(p);
      return p;
    });
    proto = fv->Fv2();
  }
  // Frees what the volume handed out, so the tests must not free those buffers themselves.
  void TearDown() override {
    for (void *p : allocations) std::free(p);
  }

  std::vector<uint8_t> image;
  std::unique_ptr<sim::FirmwareVolume> fv;
  // Belongs to fv and is valid only as long as fv is.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *proto = nullptr;
  std::vector<void *> allocations;
};

TEST_F(FirmwareVolumeTest, ReadSectionReturnsTheSectionDataInInstanceOrder) {
  void *buffer = nullptr;
  UINTN size = 0;
  // Starts non-zero so that the check for 0 proves the call wrote it.
  UINT32 auth = 0xFF;
  ASSERT_EQ(proto->ReadSection(proto, &kOrderFile, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, &buffer, &size, &auth),
            EFI_SUCCESS);
  // 16 bytes of GUID and 1 byte of data.
  EXPECT_EQ(size, 17u);  // the subtype GUID is part of the data
  EXPECT_EQ(std::memcmp(buffer, &kOtherSection, 16), 0);
  EXPECT_EQ(auth, 0u);
  EXPECT_EQ(allocations.size(), 1u);  // *Buffer NULL: pool from the platform

  // Must be cleared before the next call: a non-null pointer is taken as the caller's own buffer,
  // and the data would go into the previous block, limited by the old size.
  buffer = nullptr;
  ASSERT_EQ(proto->ReadSection(proto, &kOrderFile, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 1, &buffer, &size, &auth),
            EFI_SUCCESS);
  ASSERT_EQ(size, 22u);
  EXPECT_EQ(std::memcmp(buffer, &kOrderSection, 16), 0);
  // The 22 bytes are the GUID and six data bytes, so offset 18 is the third data byte, 0x42.
  EXPECT_EQ(static_cast<uint8_t *>(buffer)[18], 0x42);

  buffer = nullptr;
  EXPECT_EQ(proto->ReadSection(proto, &kOrderFile, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 2, &buffer, &size, &auth),
            EFI_NOT_FOUND);
  // EFI_SECTION_ALL counts every section.
  buffer = nullptr;
  ASSERT_EQ(proto->ReadSection(proto, &kOrderFile, EFI_SECTION_ALL, 2, &buffer, &size, &auth), EFI_SUCCESS);
  // Instance 2 over all types is the raw section, behind the two subtype sections, with its three
  // bytes.
  EXPECT_EQ(size, 3u);
}

TEST_F(FirmwareVolumeTest, ReadSectionFindsImagesAndNames) {
  void *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  ASSERT_EQ(proto->ReadSection(proto, &kShell, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_SUCCESS);
  ASSERT_EQ(size, image.size());
  EXPECT_EQ(std::memcmp(buffer, image.data(), size), 0);
  buffer = nullptr;
  ASSERT_EQ(proto->ReadSection(proto, &kShell, EFI_SECTION_USER_INTERFACE, 0, &buffer, &size, &auth), EFI_SUCCESS);
  // Reading it as a C string works because the section data carries its terminating null.
  EXPECT_EQ(std::u16string(static_cast<char16_t *>(buffer)), u"Shell");
  // The file holds a PE32 image, and a request for a TE image is not answered with it.
  EXPECT_EQ(proto->ReadSection(proto, &kShell, EFI_SECTION_TE, 0, &buffer, &size, &auth), EFI_NOT_FOUND);
  // A raw file has no sections at all.
  buffer = nullptr;
  EXPECT_EQ(proto->ReadSection(proto, &kRawFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_NOT_FOUND);
}

TEST_F(FirmwareVolumeTest, CallerBufferTooSmallIsFilledAndWarned) {
  // A non-null pointer together with a size of 4 marks this as the caller's buffer.
  uint8_t small[4] = {};
  void *buffer = small;
  UINTN size = sizeof(small);
  UINT32 auth = 0;
  EXPECT_EQ(proto->ReadSection(proto, &kShell, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(small[0], 'M');
  EXPECT_EQ(small[1], 'Z');
  // The size reports the bytes copied, not the full size of the image, so a caller cannot use it
  // to size a second try.
  EXPECT_EQ(size, 4u);
  EXPECT_TRUE(allocations.empty());
}

TEST_F(FirmwareVolumeTest, ReadFileSizesAllocatesAndReportsType) {
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  UINTN size = 0;
  // No buffer at all: only the size, type and attributes.
  ASSERT_EQ(proto->ReadFile(proto, &kRawFile, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(type, EFI_FV_FILETYPE_RAW);
  EXPECT_TRUE(attributes & EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
  EXPECT_TRUE(allocations.empty());

  void *buffer = nullptr;
  ASSERT_EQ(proto->ReadFile(proto, &kRawFile, &buffer, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(buffer)[4], 0xE);
  EXPECT_EQ(allocations.size(), 1u);

  // A file with sections reads as its whole body, section headers included.
  buffer = nullptr;
  ASSERT_EQ(proto->ReadFile(proto, &kShell, &buffer, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_FV_FILETYPE_APPLICATION);
  // A section header is a 24-bit size followed by the type, so byte 3 of the body is the first
  // section's type.
  EXPECT_EQ(static_cast<uint8_t *>(buffer)[3], EFI_SECTION_PE32);

  EXPECT_EQ(proto->ReadFile(proto, &kGone, nullptr, &size, &type, &attributes, &auth), EFI_NOT_FOUND);
  // The authentication status is a required output even when no data is asked for.
  EXPECT_EQ(proto->ReadFile(proto, &kRawFile, nullptr, &size, &type, &attributes, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FirmwareVolumeTest, GetNextFileWalksLiveFilesWithATypeFilter) {
  // Zero starts the walk. The volume updates the key on each call, and passing it back unchanged
  // moves on to the next file.
  uint64_t key = 0;
  std::vector<EFI_GUID> names;
  for (;;) {
    // Reset on each turn because the call overwrites it with the type it found. Left alone, it
    // would turn into a filter for applications after the shell file.
    EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
    EFI_GUID name{};
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINTN size = 0;
    EFI_STATUS s = proto->GetNextFile(proto, &key, &type, &name, &attributes, &size);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    names.push_back(name);
  }
  ASSERT_EQ(names.size(), 3u);  // the deleted file and the extended-header pad file are not files
  EXPECT_TRUE(names[0] == kShell);
  EXPECT_TRUE(names[2] == kRawFile);

  // Back to zero to walk again from the start, this time with a filter.
  key = 0;
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_FREEFORM;
  EFI_GUID name{};
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINTN size = 0;
  ASSERT_EQ(proto->GetNextFile(proto, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_TRUE(name == kOrderFile);
  // The type still reads FREEFORM after the first hit, so the filter holds, and no second file
  // matches it.
  EXPECT_EQ(proto->GetNextFile(proto, &key, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  // The key's size is up to the volume; the uint64_t keys passed in this test rely on it being 8
  // bytes.
  EXPECT_EQ(proto->KeySize, sizeof(uint64_t));
}

TEST_F(FirmwareVolumeTest, ReadDisabledVolumeDeniesReads) {
  fv->SetReadDisabled(true);
  EFI_FV_ATTRIBUTES attributes = 0;
  ASSERT_EQ(proto->GetVolumeAttributes(proto, &attributes), EFI_SUCCESS);
  // The status bit follows the switch, so a driver that checks the attributes first learns the
  // same as one that tries to read.
  EXPECT_FALSE(attributes & EFI_FV2_READ_STATUS);
  void *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  EXPECT_EQ(proto->ReadSection(proto, &kShell, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_ACCESS_DENIED);
  fv->SetReadDisabled(false);
  ASSERT_EQ(proto->GetVolumeAttributes(proto, &attributes), EFI_SUCCESS);
  EXPECT_TRUE(attributes & EFI_FV2_READ_STATUS);
  // Reads are enabled again by now, so the refusal is about writing and does not come from the
  // switch.
  EXPECT_EQ(proto->WriteFile(proto, 0, EFI_FV_RELIABLE_WRITE, nullptr), EFI_WRITE_PROTECTED);
}

TEST_F(FirmwareVolumeTest, BlockProtocolGivesTheVolumeInMemory) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *fvb = fv->Fvb();
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(fvb->GetPhysicalAddress(fvb, &address), EFI_SUCCESS);
  EXPECT_EQ(address, fv->Base());
  EXPECT_EQ(address % 4096, 0u);
  // The address can be used directly as a pointer because the simulated physical address is the
  // host address of the volume's bytes.
  const auto *header = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(address);
  EXPECT_EQ(header->Signature, EFI_FVH_SIGNATURE);
  EXPECT_EQ(header->FvLength, fv->Length());
  EXPECT_EQ(fvb->ParentHandle, nullptr);

  UINTN blockSize = 0, blocks = 0;
  ASSERT_EQ(fvb->GetBlockSize(fvb, 0, &blockSize, &blocks), EFI_SUCCESS);
  EXPECT_EQ(blockSize, 0x1000u);
  EXPECT_EQ(blockSize * blocks, fv->Length());
  // Blocks are numbered from 0, so the block count itself is the first number past the end.
  EXPECT_EQ(fvb->GetBlockSize(fvb, blocks, &blockSize, &blocks), EFI_INVALID_PARAMETER);

  uint8_t bytes[8];
  UINTN n = 4;
  // The signature lies at offset 40, after the 16-byte zero vector, the 16-byte file system GUID
  // and the 8-byte length.
  ASSERT_EQ(fvb->Read(fvb, 0, 40, &n, bytes), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(bytes, "_FVH", 4), 0);
  n = 8;
  // Of a 0x1000-byte block, 4 bytes remain from 0xFFC. The call copies those, reports 4 and does
  // not run on into the next block.
  EXPECT_EQ(fvb->Read(fvb, 0, 0xFFC, &n, bytes), EFI_BAD_BUFFER_SIZE);  // stops at the block end
  EXPECT_EQ(n, 4u);
  n = 1;
  EXPECT_EQ(fvb->Write(fvb, 0, 0, &n, bytes), EFI_ACCESS_DENIED);
}

TEST_F(FirmwareVolumeTest, DevicePathsNameTheVolumeAndFile) {
  auto volume = fv->VolumeDevicePath();
  // A 20-byte node, made of a 4-byte header and the GUID, and a 4-byte end node.
  ASSERT_EQ(volume.size(), 24u);
  EXPECT_EQ(volume[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(volume[1], MEDIA_PIWG_FW_VOL_DP);
  EXPECT_EQ(volume[2], 20);
  EXPECT_EQ(std::memcmp(volume.data() + 4, &kVolume, 16), 0);
  EXPECT_EQ(volume[20], END_DEVICE_PATH_TYPE);

  auto file = fv->FileDevicePath(kShell);
  // The volume node, a file node of the same size and the end node: 20 + 20 + 4. The file node
  // therefore starts at 20 with its GUID at 24, and the end node starts at 40.
  ASSERT_EQ(file.size(), 44u);
  EXPECT_EQ(file[21], MEDIA_PIWG_FW_FILE_DP);
  EXPECT_EQ(std::memcmp(file.data() + 24, &kShell, 16), 0);
  EXPECT_EQ(file[41], END_ENTIRE_DEVICE_PATH_SUBTYPE);

  std::vector<sim::ProtocolBinding> installed;
  // Takes the place of a protocol database. The handle is an arbitrary value that is compared and
  // not dereferenced, which shows that Install returns what the callback gave it.
  EFI_HANDLE handle = fv->Install([&](const std::vector<sim::ProtocolBinding> &p) {
    installed = p;
    return reinterpret_cast<EFI_HANDLE>(0x1234);
  });
  EXPECT_EQ(handle, reinterpret_cast<EFI_HANDLE>(0x1234));
  ASSERT_EQ(installed.size(), 3u);
  EXPECT_TRUE(*installed[0].guid == EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
  EXPECT_EQ(installed[0].interface, fv->Fv2());
  EXPECT_TRUE(*installed[1].guid == EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID);
  EXPECT_TRUE(*installed[2].guid == EFI_DEVICE_PATH_PROTOCOL_GUID);
  EXPECT_EQ(std::memcmp(installed[2].interface, volume.data(), volume.size()), 0);
}

TEST(FirmwareVolumeImage, UnnamedVolumeUsesAMemoryMappedPath) {
  sim::FvSpec spec;
  spec.files.push_back({kShell, EFI_FV_FILETYPE_FREEFORM, {sim::FvSection::Raw({1})}});
  auto fv = sim::FirmwareVolume::Create(spec, nullptr);
  auto path = fv->VolumeDevicePath();
  // A memory-mapped node has a 4-byte header, a 4-byte memory type and two 8-byte addresses, 24
  // bytes in all, and the end node adds 4. The start address is thus at offset 8.
  ASSERT_EQ(path.size(), 28u);
  EXPECT_EQ(path[0], HARDWARE_DEVICE_PATH);
  EXPECT_EQ(path[1], HW_MEMMAP_DP);
  uint64_t start = 0;
  std::memcpy(&start, path.data() + 8, 8);
  EXPECT_EQ(start, fv->Base());
  // Without an allocator a NULL *Buffer cannot be served.
  void *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  EXPECT_EQ(fv->Fv2()->ReadSection(fv->Fv2(), &kShell, EFI_SECTION_RAW, 0, &buffer, &size, &auth),
            EFI_OUT_OF_RESOURCES);
}

TEST(FirmwareVolumeImage, SectionsInsideUnprocessedGuidedSectionsAreFound) {
  // A GUID-defined section that needs no processing wraps a raw section.
  std::vector<uint8_t> inner = {4 + 2, 0, 0, EFI_SECTION_RAW, 0x77, 0x88};
  // What follows the common header of a GUID-defined section: 16 bytes of GUID, 2 of data offset
  // and 2 of attributes. Zero attributes mean that no processing is required.
  std::vector<uint8_t> guided(20, 0);
  // Counted from the start of the section, so it covers the 4-byte common header as well as these
  // 20 bytes.
  const uint16_t dataOffset = 24;
  std::memcpy(guided.data() + 16, &dataOffset, 2);
  guided.insert(guided.end(), inner.begin(), inner.end());
  sim::FvSpec spec;
  spec.files.push_back({kShell, EFI_FV_FILETYPE_FREEFORM, {sim::FvSection::Of(EFI_SECTION_GUID_DEFINED, guided)}});
  auto fv = sim::FirmwareVolume::Create(spec, nullptr);
  uint8_t out[4] = {};
  void *buffer = out;
  UINTN size = sizeof(out);
  UINT32 auth = 0;
  ASSERT_EQ(fv->Fv2()->ReadSection(fv->Fv2(), &kShell, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_SUCCESS);
  // The inner section is 6 bytes long, and its 4-byte header is not part of the data returned.
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(out[1], 0x88);
}

struct CorruptCase {
  const char *what;
  // For the two volume header cases the offset counts from the start of the volume; the file cases
  // add the file's position themselves.
  size_t offset;  // from the start of the first real file's header (after the pad file)
  uint8_t value;
  // A part of the message, enough to tell which check refused the volume.
  const char *expectedError;
};

TEST(FirmwareVolumeImage, CorruptVolumesAreRefused) {
  sim::FvSpec spec;
  spec.name = kVolume;
  spec.files.push_back({kShell, EFI_FV_FILETYPE_FREEFORM, {sim::FvSection::Raw({1, 2, 3, 4})}});
  const auto good = sim::BuildFirmwareVolume(spec);
  // Shows that the untouched volume parses, so each failure below is due to the one changed byte.
  ASSERT_TRUE(sim::ParseFirmwareVolume(good));
  const size_t file = 72 + 48;  // header and block map, then the extended-header pad file
  // Each value must differ from the good byte or nothing is corrupted. Offsets 22 in the file
  // header and 2 in the section header are the top bytes of 24-bit sizes, so 0x7F claims at least
  // 0x7F0000 bytes. That change also upsets the file header's checksum, so the size has to be
  // reported ahead of it.
  const CorruptCase cases[] = {
      {"signature", 40, 'X', "_FVH"},
      {"header checksum", 0, 1, "checksum"},
      {"file header checksum", file + 16, 0x00, "bad header checksum"},
      {"file size beyond the volume", file + 22, 0x7F, "claims"},
      {"section size beyond the file", file + 24 + 2, 0x10, "section at"},
  };
  for (const auto &c : cases) {
    // A fresh copy per case, so the changes do not add up.
    auto bad = good;
    bad[c.offset] = c.value;
    auto r = sim::ParseFirmwareVolume(bad);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error.find(c.expectedError), std::string::npos) << c.what << ": " << r.error;
    std::string error;
    EXPECT_EQ(sim::FirmwareVolume::FromBytes(bad, nullptr, &error), nullptr) << c.what;
    // Creating a volume from the bytes must pass the parser's message on unchanged.
    EXPECT_EQ(error, r.error);
  }
}

}  // namespace

namespace {

TEST(FirmwareVolumeImage, ClearErasePolarityAndLargeFilesReadBack) {
  sim::FvSpec spec;
  spec.attributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED;  // erased bytes are 0
  // A 24-bit size ends at 0xFFFFFF, so this section and the file around it both need the extended
  // header form.
  std::vector<uint8_t> big(0x1000010, 0x5C);  // past the 24-bit size field
  spec.files.push_back({kShell, EFI_FV_FILETYPE_FREEFORM, {sim::FvSection::Raw(big)}});
  spec.files.push_back({kRawFile, EFI_FV_FILETYPE_RAW, {}, std::vector<uint8_t>{1, 2}});
  const auto bytes = sim::BuildFirmwareVolume(spec);
  const auto header = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(bytes.data());
  // Large files exist only in the FFS3 file system, so the builder has to change the volume's file
  // system GUID for this one.
  EXPECT_TRUE(header->FileSystemGuid == EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  // The last byte is free space behind the files and shows the erased value.
  EXPECT_EQ(bytes.back(), 0x00);

  auto fv = sim::FirmwareVolume::FromBytes(bytes, nullptr, nullptr);
  ASSERT_NE(fv, nullptr);
  // The small file is found only if the large file's extended size was read correctly, since that
  // size leads to the next header.
  ASSERT_EQ(fv->View().files.size(), 2u);
  EXPECT_EQ(fv->View().files[0].headerSize, sizeof(EFI_FFS_FILE_HEADER2));
  EXPECT_EQ(fv->View().files[0].sections[0].headerSize, sizeof(EFI_COMMON_SECTION_HEADER2));
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  UINTN size = 0;
  ASSERT_EQ(fv->Fv2()->ReadFile(fv->Fv2(), &kRawFile, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  uint8_t tail[4] = {};
  void *buffer = tail;
  // Set again because ReadFile left 2 in it, and with that the read would stop before tail[3].
  size = sizeof(tail);
  EXPECT_EQ(fv->Fv2()->ReadSection(fv->Fv2(), &kShell, EFI_SECTION_RAW, 0, &buffer, &size, &auth),
            EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(tail[3], 0x5C);
}

}  // namespace
