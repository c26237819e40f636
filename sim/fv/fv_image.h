// Firmware volume images described by a test and built into real PI bytes:
// volume header with block map and extended header (the volume name GUID),
// FFS files 8-byte aligned with header checksums and state bits, sections
// 4-byte aligned inside them.
//
//   sim::FvSpec spec;
//   spec.name = volumeGuid;
//   spec.files.push_back({shellGuid, EFI_FV_FILETYPE_APPLICATION,
//                         {sim::FvSection::Pe32(image), sim::FvSection::UserInterface(u"Shell")}});
//   spec.files.push_back({orderFileGuid, EFI_FV_FILETYPE_FREEFORM,
//                         {sim::FvSection::FreeformSubtype(sectionGuid, payload)}});
//   std::vector<uint8_t> bytes = sim::BuildFirmwareVolume(spec);
//
// ParseFirmwareVolume reads such bytes back (also bytes from elsewhere),
// checking every header against the space it claims.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/protocol/firmware_volume.h"

namespace sim {

struct FvSectionSpec {
  EFI_SECTION_TYPE type = EFI_SECTION_RAW;
  // Bytes after the common section header. For a freeform subtype section
  // they start with the SubTypeGuid (FvSection::FreeformSubtype writes it).
  std::vector<uint8_t> body;
};

namespace FvSection {
FvSectionSpec Pe32(std::vector<uint8_t> image);
FvSectionSpec Te(std::vector<uint8_t> image);
FvSectionSpec Raw(std::vector<uint8_t> data);
FvSectionSpec UserInterface(std::u16string_view name);  // NUL-terminated UCS-2
FvSectionSpec Version(uint16_t buildNumber, std::u16string_view text);
FvSectionSpec FreeformSubtype(const EFI_GUID &subtype, std::span<const uint8_t> data);
FvSectionSpec DxeDepex(std::vector<uint8_t> expression);
FvSectionSpec Of(EFI_SECTION_TYPE type, std::vector<uint8_t> body);
}  // namespace FvSection

struct FvFileSpec {
  EFI_GUID name{};
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_FREEFORM;
  std::vector<FvSectionSpec> sections;
  // Used instead of sections when set: the file's data as is (RAW files).
  std::optional<std::vector<uint8_t>> rawData{};
  EFI_FFS_FILE_ATTRIBUTES attributes = 0;  // FFS_ATTRIB_CHECKSUM adds a data checksum
  bool deleted = false;                    // state marks the file deleted; readers skip it
};

struct FvSpec {
  std::optional<EFI_GUID> name;  // volume name (extended header); none: no extended header
  std::vector<FvFileSpec> files;
  EFI_FVB_ATTRIBUTES_2 attributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED |
                                    EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT_16;
  uint32_t blockSize = 0x1000;
  uint64_t minimumSize = 0;  // padded (with the erase byte) to at least this size
};

std::vector<uint8_t> BuildFirmwareVolume(const FvSpec &spec);
// A volume holding one image file (a PE32 section), as tests and tools need.
FvSpec SingleImageVolume(std::optional<EFI_GUID> volumeName, const EFI_GUID &fileName, EFI_FV_FILETYPE type,
                         std::vector<uint8_t> image);

// A section found in a file.
struct FvSectionView {
  EFI_SECTION_TYPE type;
  size_t offset;      // of the section header, within the volume
  size_t headerSize;  // 4, or 8 for the large form
  size_t size;        // whole section
};

// A file found in a volume.
struct FvFileView {
  EFI_GUID name;
  EFI_FV_FILETYPE type;
  EFI_FFS_FILE_ATTRIBUTES attributes;
  size_t offset;                        // of the file header, within the volume
  size_t headerSize;                    // 24, or 32 for a large file
  size_t size;                          // whole file
  std::vector<FvSectionView> sections;  // empty for RAW and FFS pad files
};

struct FvImageView {
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  std::optional<EFI_GUID> name;
  uint64_t length = 0;
  uint16_t headerLength = 0;
  std::vector<FvFileView> files;  // live files only, in volume order
};

struct FvParseResult {
  std::optional<FvImageView> view;
  std::string error;
  explicit operator bool() const { return view.has_value(); }
};

FvParseResult ParseFirmwareVolume(std::span<const uint8_t> bytes);

}  // namespace sim
