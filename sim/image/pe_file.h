// Host reader of PE32, PE32+ and TE headers: what a loader needs to know about
// an image file, or a message saying why the file is not a usable image.
//
//   sim::PeReadResult r = sim::ReadPeFile(bytes);
//   if (!r) FAIL() << r.error;
//   r.info->subsystem, r.info->entryRva, r.info->sections[0].name, ...
//
// The reader checks that every header and section table lies inside the file
// and that the sizes agree with each other; it does not verify signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/image/pe_builder.h"
#include "uefi/memory.h"
#include "uefi/pe_image.h"

namespace sim {

struct PeSectionInfo {
  std::string name;
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;  // TE: as stored (original PE RVA)
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;  // file offset in this file (TE: adjusted)
  uint32_t characteristics = 0;
};

// A loader copies LoadedBytes of a section's raw data to its RVA and
// zero-fills the rest of its MemoryExtent: raw data padded to the file
// alignment beyond VirtualSize is not part of the image, so it may reach the
// next section's address.
uint32_t MemoryExtent(const PeSectionInfo &section);
uint32_t LoadedBytes(const PeSectionInfo &section);

struct PeFileInfo {
  PeKind kind = PeKind::Pe32Plus;
  uint32_t peHeaderOffset = 0;  // offset of "PE\0\0" (0 for TE)
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint16_t characteristics = 0;
  uint32_t entryRva = 0;
  uint64_t imageBase = 0;
  uint32_t sizeOfImage = 0;    // TE: computed from the sections
  uint32_t sizeOfHeaders = 0;  // TE: the header bytes as loaded
  uint32_t checksum = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t numberOfRvaAndSizes = 0;
  uint16_t teStrippedSize = 0;
  std::vector<EFI_IMAGE_DATA_DIRECTORY> directories;  // NumberOfRvaAndSizes entries (TE: 2)
  std::vector<PeSectionInfo> sections;
  // Security directory, when present and non-empty: file offset and size.
  std::optional<EFI_IMAGE_DATA_DIRECTORY> certificateTable;
};

struct PeReadResult {
  std::optional<PeFileInfo> info;
  std::string error;  // empty on success
  explicit operator bool() const { return info.has_value(); }
};

PeReadResult ReadPeFile(std::span<const uint8_t> file);

// Memory types a loader gives an image of this subsystem (EFI_LOADED_IMAGE
// ImageCodeType / ImageDataType); nullopt for a subsystem UEFI does not load.
struct ImageMemoryTypes {
  EFI_MEMORY_TYPE code;
  EFI_MEMORY_TYPE data;
};
std::optional<ImageMemoryTypes> MemoryTypesForSubsystem(uint16_t subsystem);

// Whether an x64 UEFI loader can run code of this machine type.
bool IsNativeMachine(uint16_t machine);

}  // namespace sim
