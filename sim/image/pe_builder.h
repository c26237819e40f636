// Builds PE32, PE32+ and TE image files for tests, well formed or broken on
// purpose.
//
//   auto image = sim::PeBuilder()
//                    .Kind(sim::PeKind::Pe32Plus)
//                    .Subsystem(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION)
//                    .AddSection(".text", code, EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE)
//                    .AddSection(".data", data)
//                    .Certificate(sim::WrapPkcs7(signedData))   // optional
//                    .Build();
//
// Layout of a built PE file: DOS header (e_lfanew = 0x80 unless changed),
// "PE\0\0", COFF header, optional header with NumberOfRvaAndSizes directories,
// section table, headers padded to FileAlignment; then each section's raw data
// at FileAlignment; then the trailing bytes; then the certificate table
// (8-byte aligned, pointed to by the security directory, whose VirtualAddress
// is a file offset); then the bytes after the certificate table.
//
// A TE file is the PE file with everything before the section table replaced
// by a 40-byte TE header (StrippedSize = the bytes removed).
//
// Malformations are applied to the finished bytes, after all sizes and
// offsets have been computed from the honest layout, so a test breaks exactly
// one field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/pe_image.h"

namespace sim {

enum class PeKind { Pe32, Pe32Plus, Te };

struct PeSectionSpec {
  std::string name;           // at most 8 bytes are kept
  std::vector<uint8_t> data;  // raw contents
  uint32_t characteristics = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ;
  std::optional<uint32_t> virtualSize;    // default: data.size()
  std::optional<uint32_t> sizeOfRawData;  // default: data.size() rounded up to FileAlignment
  // Default: next FileAlignment slot. An explicit offset is only written into
  // the header; the data lands there only if it falls inside the file.
  std::optional<uint32_t> pointerToRawData;
  std::optional<uint32_t> virtualAddress;  // default: next SectionAlignment slot
};

// Field overrides written over the honest layout. Unset means "leave as built".
// A TE image honours numberOfSections, teStrippedSize, teBaseOfCode, patches
// and truncateTo (offsets in the TE file); the rest concern PE headers only.
struct PeMalformations {
  std::optional<uint32_t> eLfanew{};
  std::optional<uint16_t> dosSignature{};
  std::optional<uint32_t> peSignature{};
  std::optional<uint16_t> magic{};
  std::optional<uint16_t> numberOfSections{};
  std::optional<uint16_t> sizeOfOptionalHeader{};
  std::optional<uint32_t> numberOfRvaAndSizes{};  // only the field; the header keeps its size
  std::optional<uint32_t> sizeOfHeaders{};
  std::optional<uint32_t> sizeOfImage{};
  std::optional<EFI_IMAGE_DATA_DIRECTORY> securityDirectory{};
  std::optional<uint16_t> teStrippedSize{};
  std::optional<uint32_t> teBaseOfCode{};
  std::optional<size_t> truncateTo{};  // cut the finished file to this many bytes
  struct Patch {
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  std::vector<Patch> patches{};  // raw byte patches, applied last (before truncation)
};

class PeBuilder {
 public:
  PeBuilder &Kind(PeKind kind);
  PeBuilder &Machine(uint16_t machine);      // default IMAGE_FILE_MACHINE_X64
  PeBuilder &Subsystem(uint16_t subsystem);  // default EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION
  PeBuilder &ImageBase(uint64_t base);       // default 0x10000000 (PE32: truncated to 32 bits)
  PeBuilder &EntryPoint(uint32_t rva);       // default: VirtualAddress of the first section, else 0
  PeBuilder &FileAlignment(uint32_t value);  // default 0x200
  // Default 0x1000; TE images default to FileAlignment, so that each section's
  // RVA equals its file offset in the original PE, as execute-in-place TE
  // images are laid out.
  PeBuilder &SectionAlignment(uint32_t value);
  PeBuilder &NumberOfRvaAndSizes(uint32_t n);  // default 16; sets the optional header's size too
  PeBuilder &Directory(uint32_t index, uint32_t virtualAddress, uint32_t size);
  PeBuilder &AddSection(PeSectionSpec section);
  PeBuilder &AddSection(std::string name, std::vector<uint8_t> data,
                        uint32_t characteristics = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ);
  // Raw certificate table contents (one or more WIN_CERTIFICATE entries).
  PeBuilder &Certificate(std::vector<uint8_t> table);
  PeBuilder &TrailingBytes(std::vector<uint8_t> bytes);          // after the sections
  PeBuilder &BytesAfterCertificate(std::vector<uint8_t> bytes);  // after the certificate table
  // Fill CheckSum with the PE checksum of the finished file (else 0).
  PeBuilder &ComputeChecksum(bool on = true);
  PeBuilder &Malform(PeMalformations m);

  std::vector<uint8_t> Build() const;

  // Offsets in a built PE file (not TE), for tests that patch by hand.
  static constexpr uint32_t kDefaultLfanew = 0x80;

 private:
  PeKind kind_ = PeKind::Pe32Plus;
  uint16_t machine_ = IMAGE_FILE_MACHINE_X64;
  uint16_t subsystem_ = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
  uint64_t imageBase_ = 0x10000000;
  std::optional<uint32_t> entryPoint_;
  uint32_t fileAlignment_ = 0x200;
  std::optional<uint32_t> sectionAlignment_;
  uint32_t numberOfRvaAndSizes_ = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  EFI_IMAGE_DATA_DIRECTORY directories_[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES] = {};
  std::vector<PeSectionSpec> sections_;
  std::optional<std::vector<uint8_t>> certificate_;
  std::vector<uint8_t> trailing_;
  std::vector<uint8_t> afterCertificate_;
  bool checksum_ = false;
  PeMalformations malformations_;
};

// One WIN_CERTIFICATE entry of type WIN_CERT_TYPE_PKCS_SIGNED_DATA (revision
// 2.0) around DER SignedData, padded to 8 bytes (dwLength excludes the padding).
std::vector<uint8_t> WrapPkcs7(std::span<const uint8_t> signedData);
// One WIN_CERTIFICATE_UEFI_GUID entry (WIN_CERT_TYPE_EFI_GUID) with the given
// CertType, padded to 8 bytes.
std::vector<uint8_t> WrapUefiGuidCertificate(const EFI_GUID &certType, std::span<const uint8_t> data);

// The PE/COFF checksum of a file whose CheckSum field sits at checksumOffset.
uint32_t PeChecksum(std::span<const uint8_t> file, size_t checksumOffset);

}  // namespace sim
