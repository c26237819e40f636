/*
 * Turns the bytes of a PE32, PE32+ or TE image into a PeFileInfo, or into a message about the
 * first check that failed. ReadPeFile looks at the signatures and the optional header magic, then
 * hands over to ReadTe or to ReadPe instantiated for the matching header layout. Both readers
 * prove that the section table lies inside the file before they walk it, which is why the ReadAt
 * calls in their loops ignore the result. They share CheckSection and MemoryExtent, so a TE
 * section needs its file offset adjusted before it is checked.
 */
#include "sim/image/pe_file.h"

#include <cstring>

#include <fmt/format.h>

namespace sim {
namespace {

// Reads a record at an offset after checking that it lies inside the file.
template <typename T>
bool ReadAt(std::span<const uint8_t> file, uint64_t offset, T *out) {
  // The order matters: once offset is known to be at most the size, the subtraction cannot wrap.
  // For a 10-byte file and a 4-byte T, offset 6 passes (10 - 6 = 4), 7 fails, and 11 is stopped by
  // the first test.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

PeReadResult Fail(std::string message) { return PeReadResult{std::nullopt, std::move(message)}; }

std::string SectionName(const EFI_IMAGE_SECTION_HEADER &h) {
  // A name that fills the whole field has no terminating zero, so the scan is bounded by the field
  // size as well.
  size_t n = 0;
  while (n < EFI_IMAGE_SIZEOF_SHORT_NAME && h.Name[n] != 0) ++n;
  return std::string(reinterpret_cast<const char *>(h.Name), n);
}

// Checks one section's raw data range; TE offsets are already adjusted.
std::string CheckSection(const PeSectionInfo &s, size_t index, uint64_t fileSize, uint32_t sizeOfHeaders) {
  if (s.sizeOfRawData == 0) return {};
  // Added in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass the test below.
  const uint64_t end = static_cast<uint64_t>(s.pointerToRawData) + s.sizeOfRawData;
  if (end > fileSize)
    return fmt::format("section {} ('{}') raw data {:#x}+{:#x} runs past the end of the file ({:#x} bytes)", index,
                       s.name, s.pointerToRawData, s.sizeOfRawData, fileSize);
  if (s.pointerToRawData < sizeOfHeaders)
    return fmt::format("section {} ('{}') raw data at {:#x} overlaps the headers (SizeOfHeaders {:#x})", index, s.name,
                       s.pointerToRawData, sizeOfHeaders);
  return {};
}

PeReadResult ReadTe(std::span<const uint8_t> file) {
  EFI_TE_IMAGE_HEADER te;
  if (!ReadAt(file, 0, &te)) return Fail("file too short for a TE header");
  if (te.StrippedSize < sizeof(EFI_TE_IMAGE_HEADER))
    return Fail(fmt::format("TE StrippedSize {:#x} is smaller than the TE header", te.StrippedSize));
  PeFileInfo info;
  info.kind = PeKind::Te;
  info.machine = te.Machine;
  info.subsystem = te.Subsystem;
  info.entryRva = te.AddressOfEntryPoint;
  info.teStrippedSize = te.StrippedSize;
  // How far the content moved towards the start of the file when the original headers gave way to
  // the 40-byte TE header. With StrippedSize 0x1B8 it is 0x1B8 - 0x28 = 0x190, so raw data
  // recorded at 0x240 is found at 0xB0.
  const uint32_t delta = te.StrippedSize - static_cast<uint32_t>(sizeof(EFI_TE_IMAGE_HEADER));
  info.imageBase = te.ImageBase + delta;
  info.directories = {te.DataDirectory[0], te.DataDirectory[1]};
  for (int i = 0; i < 2; ++i)
    if (te.DataDirectory[i].Size != 0 && te.DataDirectory[i].VirtualAddress == 0)
      return Fail(fmt::format("TE data directory {} has a size but no address", i));
  const uint64_t tableEnd =
      sizeof(EFI_TE_IMAGE_HEADER) + uint64_t{te.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (tableEnd > file.size()) return Fail("TE section table runs past the end of the file");
  // Equality is refused too, since it would leave zero header bytes; a smaller value would wrap
  // the subtraction below.
  if (te.BaseOfCode <= delta)
    return Fail(fmt::format("TE BaseOfCode {:#x} lies inside the stripped headers", te.BaseOfCode));
  // TE has no SizeOfHeaders field, so the start of the code, moved by delta, stands in for it:
  // BaseOfCode 0x240 with delta 0x190 gives 0xB0.
  info.sizeOfHeaders = te.BaseOfCode - delta;
  if (info.sizeOfHeaders > file.size()) return Fail("TE headers run past the end of the file");
  uint64_t imageEnd = 0;
  for (uint32_t i = 0; i < te.NumberOfSections; ++i) {
    EFI_IMAGE_SECTION_HEADER h;
    ReadAt(file, sizeof(EFI_TE_IMAGE_HEADER) + i * sizeof(EFI_IMAGE_SECTION_HEADER), &h);
    PeSectionInfo s{SectionName(h), h.VirtualSize, h.VirtualAddress, h.SizeOfRawData, 0, h.Characteristics};
    if (h.SizeOfRawData != 0) {
      if (h.PointerToRawData < delta)
        return Fail(fmt::format("TE section {} raw data lies inside the stripped headers", i));
      s.pointerToRawData = h.PointerToRawData - delta;
    }
    if (auto e = CheckSection(s, i, file.size(), info.sizeOfHeaders); !e.empty()) return Fail(e);
    // Uses the stored address without subtracting delta, so sizeOfImage is measured in the
    // original image's RVAs.
    imageEnd = std::max<uint64_t>(imageEnd, uint64_t{h.VirtualAddress} + MemoryExtent(s));
    info.sections.push_back(std::move(s));
  }
  // The furthest section end is tracked in 64 bits and capped here, so an end past 4 GiB gives
  // UINT32_MAX and not a small wrapped value. An image without sections gets 0.
  info.sizeOfImage = static_cast<uint32_t>(std::min<uint64_t>(imageEnd, UINT32_MAX));
  return PeReadResult{std::move(info), {}};
}

// One body serves PE32 and PE32+: Optional decides where the data directories begin and how wide
// ImageBase is. The caller must have matched it to the magic.
template <typename Optional>
PeReadResult ReadPe(std::span<const uint8_t> file, uint32_t peOffset, PeKind kind) {
  PeFileInfo info;
  info.kind = kind;
  info.peHeaderOffset = peOffset;
  EFI_IMAGE_FILE_HEADER fh;
  ReadAt(file, uint64_t{peOffset} + 4, &fh);  // presence checked by the caller
  info.machine = fh.Machine;
  info.characteristics = fh.Characteristics;

  const uint64_t optionalOffset = uint64_t{peOffset} + EFI_IMAGE_OPTIONAL_HEADER_OFFSET;
  constexpr uint32_t fixed = offsetof(Optional, DataDirectory);
  if (fh.SizeOfOptionalHeader < fixed)
    return Fail(fmt::format("SizeOfOptionalHeader {:#x} is smaller than the fixed optional header ({:#x})",
                            fh.SizeOfOptionalHeader, fixed));
  if (optionalOffset + fh.SizeOfOptionalHeader > file.size())
    return Fail("optional header runs past the end of the file");
  // Zeroed first because the copy may be shorter than the struct: directories the file leaves out
  // then read as zero. The min keeps a larger declared size from writing past opt.
  Optional opt{};
  std::memcpy(&opt, file.data() + optionalOffset, std::min<size_t>(sizeof(opt), fh.SizeOfOptionalHeader));
  if (opt.NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES)
    return Fail(fmt::format("NumberOfRvaAndSizes {} exceeds 16", opt.NumberOfRvaAndSizes));
  // For PE32+ with 16 directories this is 112 + 16 * 8 = 240 (0xF0); for PE32 it is 96 + 128 = 224
  // (0xE0). The limit of 16 above keeps the product small.
  const uint32_t expected = fixed + opt.NumberOfRvaAndSizes * static_cast<uint32_t>(sizeof(EFI_IMAGE_DATA_DIRECTORY));
  if (fh.SizeOfOptionalHeader != expected)
    return Fail(fmt::format("SizeOfOptionalHeader {:#x} does not match NumberOfRvaAndSizes {} (expected {:#x})",
                            fh.SizeOfOptionalHeader, opt.NumberOfRvaAndSizes, expected));
  info.subsystem = opt.Subsystem;
  info.entryRva = opt.AddressOfEntryPoint;
  info.imageBase = opt.ImageBase;
  info.sizeOfImage = opt.SizeOfImage;
  info.sizeOfHeaders = opt.SizeOfHeaders;
  info.checksum = opt.CheckSum;
  info.sectionAlignment = opt.SectionAlignment;
  info.fileAlignment = opt.FileAlignment;
  info.numberOfRvaAndSizes = opt.NumberOfRvaAndSizes;
  info.directories.assign(opt.DataDirectory, opt.DataDirectory + opt.NumberOfRvaAndSizes);

  const uint64_t tableOffset = optionalOffset + fh.SizeOfOptionalHeader;
  const uint64_t tableEnd = tableOffset + uint64_t{fh.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (tableEnd > file.size())
    return Fail(fmt::format("section table ({} sections at {:#x}) runs past the end of the file", fh.NumberOfSections,
                            tableOffset));
  if (opt.SizeOfHeaders < tableEnd)
    return Fail(fmt::format("SizeOfHeaders {:#x} does not cover the section table (ends at {:#x})", opt.SizeOfHeaders,
                            tableEnd));
  if (opt.SizeOfHeaders > file.size())
    return Fail(
        fmt::format("SizeOfHeaders {:#x} is larger than the file ({:#x} bytes)", opt.SizeOfHeaders, file.size()));
  if (opt.SizeOfImage <= opt.SizeOfHeaders)
    return Fail(
        fmt::format("SizeOfImage {:#x} is not larger than SizeOfHeaders {:#x}", opt.SizeOfImage, opt.SizeOfHeaders));
  if (info.entryRva >= opt.SizeOfImage)
    return Fail(
        fmt::format("entry point {:#x} lies outside the image (SizeOfImage {:#x})", info.entryRva, opt.SizeOfImage));

  for (uint32_t i = 0; i < fh.NumberOfSections; ++i) {
    EFI_IMAGE_SECTION_HEADER h;
    ReadAt(file, tableOffset + i * sizeof(EFI_IMAGE_SECTION_HEADER), &h);
    PeSectionInfo s{SectionName(h),  h.VirtualSize,      h.VirtualAddress,
                    h.SizeOfRawData, h.PointerToRawData, h.Characteristics};
    if (auto e = CheckSection(s, i, file.size(), opt.SizeOfHeaders); !e.empty()) return Fail(e);
    // End of the section in memory, in 64 bits so that a high address plus a large size cannot
    // wrap to a value below SizeOfImage.
    const uint64_t vend = uint64_t{h.VirtualAddress} + MemoryExtent(s);
    if (vend > opt.SizeOfImage)
      return Fail(fmt::format("section {} ('{}') ends at RVA {:#x}, beyond SizeOfImage {:#x}", i, s.name, vend,
                              opt.SizeOfImage));
    if (h.VirtualAddress < opt.SizeOfHeaders && vend > h.VirtualAddress)
      return Fail(fmt::format("section {} ('{}') at RVA {:#x} overlaps the headers", i, s.name, h.VirtualAddress));
    // Compares with the sections accepted so far, so the table need not be sorted. Ranges exclude
    // their end: 0x1000+0x1000 and a section at 0x2000 only touch, since 0x2000 < 0x2000 is false.
    // Sections of zero extent overlap nothing.
    for (const PeSectionInfo &prev : info.sections) {
      const uint64_t pend = uint64_t{prev.virtualAddress} + MemoryExtent(prev);
      if (vend > h.VirtualAddress && pend > prev.virtualAddress && h.VirtualAddress < pend &&
          prev.virtualAddress < vend)
        return Fail(fmt::format("section {} overlaps {} in memory", s.name, prev.name));
    }
    info.sections.push_back(std::move(s));
  }

  if (opt.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    const EFI_IMAGE_DATA_DIRECTORY sec = opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY];
    if (sec.Size != 0) {
      // For this directory VirtualAddress is a file offset, not an RVA, so it is compared with the
      // file size and not with SizeOfImage.
      if (uint64_t{sec.VirtualAddress} + sec.Size > file.size())
        return Fail(fmt::format("certificate table {:#x}+{:#x} runs past the end of the file ({:#x} bytes)",
                                sec.VirtualAddress, sec.Size, file.size()));
      info.certificateTable = sec;
    }
  }
  return PeReadResult{std::move(info), {}};
}

}  // namespace

// A zero virtualSize falls back to the raw size, so such a section still takes up memory in the
// overlap and image size checks.
uint32_t MemoryExtent(const PeSectionInfo &section) {
  return section.virtualSize != 0 ? section.virtualSize : section.sizeOfRawData;
}

// With virtualSize 0x3000 and 0x200 raw bytes, 0x200 are copied and 0x2E00 are left to zero-fill;
// with 0x1234 and 0x1400 raw bytes, only 0x1234 are copied.
uint32_t LoadedBytes(const PeSectionInfo &section) { return std::min(section.sizeOfRawData, MemoryExtent(section)); }

PeReadResult ReadPeFile(std::span<const uint8_t> file) {
  uint16_t signature = 0;
  if (!ReadAt(file, 0, &signature)) return Fail("file too short for an image header");
  if (signature == EFI_TE_IMAGE_HEADER_SIGNATURE) return ReadTe(file);
  // Stays 0 when there is no DOS header, so a file that begins directly with the PE signature is
  // accepted too.
  uint32_t peOffset = 0;
  if (signature == EFI_IMAGE_DOS_SIGNATURE) {
    if (!ReadAt(file, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), &peOffset))
      return Fail("file too short for the DOS header");
  }
  uint32_t peSignature = 0;
  if (!ReadAt(file, peOffset, &peSignature))
    return Fail(fmt::format("e_lfanew {:#x} points outside the file ({:#x} bytes)", peOffset, file.size()));
  if (peSignature != EFI_IMAGE_NT_SIGNATURE)
    return Fail(signature == EFI_IMAGE_DOS_SIGNATURE ? fmt::format("no PE signature at e_lfanew {:#x}", peOffset)
                                                     : std::string("not an image: neither MZ, PE nor TE signature"));
  uint16_t magic = 0;
  // Read only to prove that the file header is present; ReadPe reads it again without checking.
  EFI_IMAGE_FILE_HEADER fh;
  if (!ReadAt(file, uint64_t{peOffset} + 4, &fh) ||
      !ReadAt(file, uint64_t{peOffset} + EFI_IMAGE_OPTIONAL_HEADER_OFFSET, &magic))
    return Fail("file too short for the COFF file header");
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC)
    return ReadPe<EFI_IMAGE_OPTIONAL_HEADER32>(file, peOffset, PeKind::Pe32);
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return ReadPe<EFI_IMAGE_OPTIONAL_HEADER64>(file, peOffset, PeKind::Pe32Plus);
  return Fail(fmt::format("unknown optional header magic {:#06x}", magic));
}

std::optional<ImageMemoryTypes> MemoryTypesForSubsystem(uint16_t subsystem) {
  switch (subsystem) {
    case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION:
      return ImageMemoryTypes{EfiLoaderCode, EfiLoaderData};
    case EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      return ImageMemoryTypes{EfiBootServicesCode, EfiBootServicesData};
    case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
    case EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER:
      return ImageMemoryTypes{EfiRuntimeServicesCode, EfiRuntimeServicesData};
    default:
      return std::nullopt;
  }
}

bool IsNativeMachine(uint16_t machine) {
  return machine == IMAGE_FILE_MACHINE_X64 || machine == IMAGE_FILE_MACHINE_EBC;
}

}  // namespace sim
