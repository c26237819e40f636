// ValidateImageHeaders on crafted PE32, PE32+ and TE images, and the
// bounded reader it runs on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/image/pe_builder.h"
#include "test_support.h"

namespace authtest {
namespace {

using imageauth::IMAGE_ERROR_INCONSISTENT_HEADER;
using imageauth::IMAGE_ERROR_READ;
using imageauth::IMAGE_ERROR_UNSUPPORTED_FORMAT;

// Feeds ValidateImageHeaders small built images, valid or with damaged headers, and checks the
// returned status together with the error code left in ImageFacts. Basic makes the valid starting
// image, which Malform or Patch32 then changes. The validator reads through a callback, so one
// test passes a reader that shortens or fails reads, and the plain buffer reader is tested alone
// at the edges of an image. The error code tells a failed read from a header that was read and
// found wrong.
constexpr size_t Lfanew = sim::PeBuilder::kDefaultLfanew;

// The cases depend on this layout: two sections, with .data second and at RVA 0x2000, and the load
// address 0x40000000. The machine follows the kind, so each unmodified image is valid.
sim::PeBuilder Basic(sim::PeKind kind = sim::PeKind::Pe32Plus) {
  sim::PeBuilder b;
  b.Kind(kind)
      .Machine(kind == sim::PeKind::Pe32 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_X64)
      .Subsystem(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER)
      .ImageBase(0x40000000)
      .AddSection(".text", Bytes(0x300, 0x90), EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE)
      .AddSection(".data", Bytes(0x100, 0x11));
  return b;
}

// Takes the image by value, so calls can be nested to patch two fields of one image.
Bytes Patch32(Bytes image, size_t offset, uint32_t value) {
  std::memcpy(image.data() + offset, &value, 4);
  return image;
}

// PE32+ offsets from the start of the file.
constexpr size_t FirstSection = Lfanew + 24 + 240;

struct ValidationCase {
  const char *name;
  std::function<Bytes()> build;
  EFI_STATUS status;
  UINT32 error;
};

void PrintTo(const ValidationCase &c, std::ostream *os) { *os << c.name; }

class HeaderValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(HeaderValidationTest, StatusAndErrorCode) {
  ImageAuthHarness harness;
  harness.SetImage(GetParam().build());
  // Starts zeroed, so a case that expects 0 also shows that no error was recorded.
  imageauth::ImageFacts facts{};
  EXPECT_EQ(imageauth::ValidateImageHeaders(imageauth::ImageReadFromBuffer,
                                            const_cast<uint8_t *>(harness.Image().data()), &facts),
            GetParam().status);
  EXPECT_EQ(facts.ErrorCode, GetParam().error);
}

// In a 40-byte section header SizeOfRawData is at offset 16 and PointerToRawData at 20, the fields
// that the FirstSection patches hit. Sixteen directories are the limit, and 15 disagree with the
// optional header size: 112 + 15 * 8 = 232, not 240. SizeOfImage at FirstSection + 80 leaves room
// for exactly two section headers and is still refused; SizeOfHeaders at FirstSection + 60 cuts
// the second header in half. In SectionRawDataEndOverflows 0xFFFFFF00 + 0x200 is 0x100 in 32 bits.
// A debug directory outside the sections is accepted.
const ValidationCase ValidationCases[] = {
    {"Pe32Plus", [] { return Basic().Build(); }, EFI_SUCCESS, 0},
    {"Pe32", [] { return Basic(sim::PeKind::Pe32).Build(); }, EFI_SUCCESS, 0},
    {"Te", [] { return Basic(sim::PeKind::Te).Build(); }, EFI_SUCCESS, 0},
    {"SignedPe", [] { return Basic().Certificate(sim::WrapPkcs7(Bytes(0x50, 0x30))).Build(); }, EFI_SUCCESS, 0},
    // Reads past the file: the reader's own error comes back.
    {"ShorterThanDosHeader", [] { return Bytes(40, 0); }, EFI_INVALID_PARAMETER, IMAGE_ERROR_READ},
    {"PeHeaderPastEnd", [] { return Basic().Malform({.eLfanew = 0x10000}).Build(); }, EFI_INVALID_PARAMETER,
     IMAGE_ERROR_READ},
    {"UnknownSignature", [] { return Basic().Malform({.peSignature = 0x12345678}).Build(); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_UNSUPPORTED_FORMAT},
    {"UnknownMagic", [] { return Basic().Malform({.magic = 0x30B}).Build(); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_UNSUPPORTED_FORMAT},
    {"UnsupportedMachine", [] { return Basic().Machine(0x01C4).Build(); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_UNSUPPORTED_FORMAT},
    {"TooManyDirectories", [] { return Basic().Malform({.numberOfRvaAndSizes = 17}).Build(); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_INCONSISTENT_HEADER},
    {"OptionalHeaderSizeDisagrees", [] { return Basic().Malform({.numberOfRvaAndSizes = 15}).Build(); },
     EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADER},
    {"SizeOfImageTooSmallForSections", [] { return Basic().Malform({.sizeOfImage = FirstSection + 80}).Build(); },
     EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADER},
    {"SizeOfHeadersAtSizeOfImage",
     [] { return Basic().Malform({.sizeOfHeaders = 0x200, .sizeOfImage = 0x200}).Build(); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_INCONSISTENT_HEADER},
    {"SizeOfHeadersInsideSectionTable", [] { return Basic().Malform({.sizeOfHeaders = FirstSection + 60}).Build(); },
     EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADER},
    {"SizeOfHeadersPastEnd", [] { return Basic().Malform({.sizeOfHeaders = 0x8000}).Build(); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_INCONSISTENT_HEADER},
    {"CertificateTablePastEnd",
     [] {
       return Basic().Malform({.securityDirectory = EFI_IMAGE_DATA_DIRECTORY{0x700, 0x101}}).Build();
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADER},
    {"CertificateTableEndOverflows",
     [] {
       // In 32 bits this end wraps to 0x100, which would look like an end inside the file, so the
       // check has to hold without relying on a wrapped sum.
       return Basic().Malform({.securityDirectory = EFI_IMAGE_DATA_DIRECTORY{0xFFFFFF00, 0x200}}).Build();
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADER},
    {"SectionRawDataPastEnd", [] { return Patch32(Basic().Build(), FirstSection + 16, 0x10000); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_INCONSISTENT_HEADER},
    {"SectionRawDataInsideHeaders", [] { return Patch32(Basic().Build(), FirstSection + 20, 0x100); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_INCONSISTENT_HEADER},
    {"SectionRawDataEndOverflows",
     [] { return Patch32(Patch32(Basic().Build(), FirstSection + 20, 0xFFFFFF00), FirstSection + 16, 0x200); },
     EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADER},
    {"EmptySectionNotExamined",
     [] { return Patch32(Patch32(Basic().Build(), FirstSection + 20, 0xFFFFFFFF), FirstSection + 16, 0); }, EFI_SUCCESS,
     0},
    {"DebugDirectoryEntriesPastEnd",
     [] {
       // The directory lies in .data (RVA 0x2000) but claims more entries than the file holds.
       return Basic().Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG, 0x2000, 28 * 64).Build();
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_READ},
    {"DebugDirectoryStopsAtCodeView",
     [] {
       // The size claims 64 entries of 28 bytes, the same as in the case above that runs out of
       // file; only the type of the first entry differs.
       Bytes image = Basic().Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG, 0x2000, 28 * 64).Build();
       // The first entry (at .data's file offset) is CodeView: the walk ends there.
       size_t data = 0;
       // .data has the second section header, hence + 40, and its PointerToRawData is at + 20. The
       // directory's RVA is the start of .data, so that file offset is where the first entry lies.
       std::memcpy(&data, image.data() + FirstSection + 40 + 20, 4);
       return Patch32(image, data + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type), EFI_IMAGE_DEBUG_TYPE_CODEVIEW);
     },
     EFI_SUCCESS, 0},
    {"DebugDirectoryOutsideSections",
     [] { return Basic().Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG, 0x900000, 28).Build(); }, EFI_SUCCESS, 0},
    {"TeStrippedSizeTooSmall", [] { return Basic(sim::PeKind::Te).Malform({.teStrippedSize = 40}).Build(); },
     EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADER},
    {"TeBaseOfCodeInsideStrippedPart", [] { return Basic(sim::PeKind::Te).Malform({.teBaseOfCode = 0x100}).Build(); },
     EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADER},
    {"TeSectionInsideStrippedHeaders",
     [] { return Patch32(Basic(sim::PeKind::Te).Build(), sizeof(EFI_TE_IMAGE_HEADER) + 20, 0x10); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_INCONSISTENT_HEADER},
    {"TeDirectoryWithoutAddress",
     [] { return Basic(sim::PeKind::Te).Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC, 0, 0x10).Build(); },
     EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADER},
};

INSTANTIATE_TEST_SUITE_P(Images, HeaderValidationTest, ::testing::ValuesIn(ValidationCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HeaderValidation, FactsOfPeAndTe) {
  ImageAuthHarness harness;
  for (sim::PeKind kind : {sim::PeKind::Pe32Plus, sim::PeKind::Pe32, sim::PeKind::Te}) {
    harness.SetImage(Basic(kind).Build());
    imageauth::ImageFacts facts{};
    ASSERT_EQ(imageauth::ValidateImageHeaders(imageauth::ImageReadFromBuffer,
                                              const_cast<uint8_t *>(harness.Image().data()), &facts),
              EFI_SUCCESS);
    EXPECT_EQ(facts.IsTe, kind == sim::PeKind::Te);
    EXPECT_EQ(facts.Machine, kind == sim::PeKind::Pe32 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_X64);
    EXPECT_EQ(facts.ImageType, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
    EXPECT_EQ(facts.PeHeaderOffset, kind == sim::PeKind::Te ? 0u : Lfanew);
    if (kind != sim::PeKind::Te) {
      EXPECT_EQ(facts.ImageAddress, 0x40000000u);
      EXPECT_EQ(facts.SizeOfHeaders, 0x200u);
    } else {
      // The TE header stands where the stripped headers were: what the
      // image would have been loaded at keeps its PE meaning.
      EFI_TE_IMAGE_HEADER te;
      std::memcpy(&te, harness.Image().data(), sizeof(te));
      // A TE file puts a 40-byte header in place of the first StrippedSize bytes of the PE image,
      // so file offset x corresponds to offset x + StrippedSize - 40 in the image. With
      // StrippedSize 0x188 and BaseOfCode 0x1000, for example, the address is 0x40000160 and
      // SizeOfHeaders is 0x1000 - 0x188 + 0x28 = 0xEA0.
      EXPECT_EQ(facts.ImageAddress, 0x40000000u + te.StrippedSize - 40);
      EXPECT_EQ(facts.SizeOfHeaders, te.BaseOfCode - te.StrippedSize + 40u);
    }
  }
}

// A reader that delivers less than asked for, or fails on its own terms.
struct ShortReader {
  // The settings are static because the validator takes a plain function and hands it only the
  // image address. They outlive a test, so set both before relying on them.
  static inline UINTN shortAt = 0;
  static inline EFI_STATUS failWith = EFI_SUCCESS;
  static EFI_STATUS Read(void *handle, UINTN offset, UINTN *size, void *buffer) {
    if (failWith != EFI_SUCCESS) return failWith;
    EFI_STATUS status = imageauth::ImageReadFromBuffer(handle, offset, size, buffer);
    // Only the reported size shrinks; the buffer was already filled. Reads of 0 or 1 bytes are
    // left alone, so the count neither wraps nor drops to 0.
    if (!EFI_ERROR(status) && offset == shortAt && *size > 1) *size -= 1;
    return status;
  }
};

TEST(HeaderValidation, ShortReadAndReaderErrors) {
  ImageAuthHarness harness;
  harness.SetImage(Basic().Build());
  void *base = const_cast<uint8_t *>(harness.Image().data());
  imageauth::ImageFacts facts{};
  ShortReader::failWith = EFI_SUCCESS;
  // The PE header is read from Lfanew, so that read comes back a byte short. A short read gives
  // EFI_UNSUPPORTED, while a reader's own error is returned unchanged; both set IMAGE_ERROR_READ.
  ShortReader::shortAt = Lfanew;
  EXPECT_EQ(imageauth::ValidateImageHeaders(ShortReader::Read, base, &facts), EFI_UNSUPPORTED);
  EXPECT_EQ(facts.ErrorCode, IMAGE_ERROR_READ);
  ShortReader::failWith = EFI_DEVICE_ERROR;
  EXPECT_EQ(imageauth::ValidateImageHeaders(ShortReader::Read, base, &facts), EFI_DEVICE_ERROR);
  EXPECT_EQ(facts.ErrorCode, IMAGE_ERROR_READ);
  ShortReader::failWith = EFI_SUCCESS;
  // No read starts at the largest offset, so the wrapper changes nothing and the image must pass.
  ShortReader::shortAt = ~UINTN{0};
  EXPECT_EQ(imageauth::ValidateImageHeaders(ShortReader::Read, base, &facts), EFI_SUCCESS);
}

TEST(ImageReadFromBuffer, RefusesEveryReadOutsideTheImage) {
  ImageAuthHarness harness;
  harness.SetImage(Bytes(0x100, 0xAB));
  void *base = const_cast<uint8_t *>(harness.Image().data());
  uint8_t buffer[0x100];
  struct Read {
    UINTN offset, size;
    EFI_STATUS status;
  };
  // The image is 0x100 bytes, so the last valid offset is 0xFF and even an empty read at 0x100 is
  // refused. The large offsets would slip through in 32-bit arithmetic: 0xFFFFFFFF + 1 wraps to 0,
  // and 0x100000000 cut to 32 bits is 0.
  for (const Read &r :
       {Read{0, 0x100, EFI_SUCCESS}, Read{0xFF, 1, EFI_SUCCESS}, Read{0xFF, 2, EFI_INVALID_PARAMETER},
        Read{0x100, 0, EFI_INVALID_PARAMETER}, Read{0x101, 0, EFI_INVALID_PARAMETER},
        Read{0xFFFFFFFF, 1, EFI_INVALID_PARAMETER}, Read{1, 0xFFFFFFFF, EFI_INVALID_PARAMETER},
        Read{0, 0x100000000ull, EFI_INVALID_PARAMETER}, Read{0x100000000ull, 1, EFI_INVALID_PARAMETER}}) {
    UINTN size = r.size;
    EXPECT_EQ(imageauth::ImageReadFromBuffer(base, r.offset, &size, r.size <= sizeof(buffer) ? buffer : nullptr),
              r.size <= sizeof(buffer) ? r.status : EFI_INVALID_PARAMETER)
        << "offset " << r.offset << " size " << r.size;
  }
  UINTN size = 4;
  EXPECT_EQ(imageauth::ImageReadFromBuffer(nullptr, 0, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(imageauth::ImageReadFromBuffer(base, 0, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(imageauth::ImageReadFromBuffer(base, 0, &size, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace authtest
