// Firmware volume bytes from anywhere (a flash dump, a capsule payload):
// volume, file and section headers must be checked against the space they
// claim, and every file and section the parser accepts must be readable
// through EFI_FIRMWARE_VOLUME2_PROTOCOL without reading outside the volume.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/fv/firmware_volume.h"

namespace {

void *Allocate(size_t size) { return std::malloc(size == 0 ? 1 : size); }

// Touches every byte handed out, so a buffer that reaches past the volume
// copy is caught by the sanitizer.
unsigned Sum(const void *buffer, UINTN size) {
  unsigned sum = 0;
  for (UINTN i = 0; i < size; ++i) sum += static_cast<const uint8_t *>(buffer)[i];
  return sum;
}

constexpr EFI_SECTION_TYPE kSectionTypes[] = {EFI_SECTION_ALL,
                                              EFI_SECTION_PE32,
                                              EFI_SECTION_TE,
                                              EFI_SECTION_RAW,
                                              EFI_SECTION_USER_INTERFACE,
                                              EFI_SECTION_VERSION,
                                              EFI_SECTION_FREEFORM_SUBTYPE_GUID,
                                              EFI_SECTION_DXE_DEPEX};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  sim::FvParseResult parsed = sim::ParseFirmwareVolume(bytes);
  std::string error;
  auto fv = sim::FirmwareVolume::FromBytes(bytes, Allocate, &error);
  if (static_cast<bool>(parsed) != (fv != nullptr)) __builtin_trap();
  if (!fv) return 0;
  for (const auto &file : parsed.view->files) {
    if (file.offset + file.size > bytes.size() || file.headerSize > file.size) __builtin_trap();
    for (const auto &section : file.sections)
      if (section.offset < file.offset + file.headerSize || section.offset + section.size > file.offset + file.size ||
          section.headerSize > section.size)
        __builtin_trap();
  }

  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv2 = fv->Fv2();
  std::vector<uint8_t> key(fv2->KeySize);
  EFI_FV_FILETYPE type = 0;  // any type
  EFI_GUID name;
  EFI_FV_FILE_ATTRIBUTES attributes;
  UINTN fileSize;
  unsigned sink = 0;
  int files = 0;
  while (files++ < 64 && fv2->GetNextFile(fv2, key.data(), &type, &name, &attributes, &fileSize) == EFI_SUCCESS) {
    type = 0;
    void *buffer = nullptr;
    UINTN bufferSize = 0;
    EFI_FV_FILETYPE foundType;
    UINT32 authentication;
    if (fv2->ReadFile(fv2, &name, &buffer, &bufferSize, &foundType, &attributes, &authentication) == EFI_SUCCESS) {
      sink += Sum(buffer, bufferSize);
      std::free(buffer);
    }
    for (EFI_SECTION_TYPE sectionType : kSectionTypes)
      for (UINTN instance = 0; instance < 3; ++instance) {
        buffer = nullptr;
        if (fv2->ReadSection(fv2, &name, sectionType, instance, &buffer, &bufferSize, &authentication) != EFI_SUCCESS)
          break;
        sink += Sum(buffer, bufferSize);
        std::free(buffer);
      }
  }
  // The volume as blocks, as a flash driver reads it.
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *fvb = fv->Fvb();
  uint8_t block[64];
  for (EFI_LBA lba = 0; lba < 4; ++lba) {
    UINTN n = sizeof block;
    if (fvb->Read(fvb, lba, 0, &n, block) == EFI_SUCCESS) sink += Sum(block, n);
  }
  return static_cast<int>(sink & 0);
}
