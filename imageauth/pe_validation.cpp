// PE32, PE32+ and TE header checks of a file image. Everything is read
// through the caller's reader, which refuses any byte outside the file, so
// a header that names a range beyond the file fails here rather than later
// in hashing or measurement.
#include "imageauth/image_policy.h"
#include "uefi/pe_image.h"
#include "common/unaligned.h"

namespace imageauth {

namespace {

// The largest header validation reads at the PE header offset: the PE32+
// signature, file header and a full optional header.
constexpr UINTN PeHeaderReadSize = sizeof(EFI_IMAGE_NT_HEADERS64);
// The sum is 4 bytes of signature, 20 of file header and 240 of optional header. Padding in these
// structs would shift the fields read from the buffer.
static_assert(PeHeaderReadSize == 264);
constexpr UINT32 SectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
constexpr UINT32 TeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);

// Ties the reader, its handle and the result together, so that a failed check records its reason
// in ErrorCode and returns its status in one step. A later Fail overwrites the code of an earlier
// one.
class HeaderCheck {
 public:
  HeaderCheck(ImageReader reader, void *handle, ImageFacts *facts) : reader_(reader), handle_(handle), facts_(facts) {}

  // A read that must deliver exactly Size bytes; the reader's own error is
  // passed on, a short read is EFI_UNSUPPORTED.
  EFI_STATUS Read(UINT64 offset, UINTN size, void *buffer) {
    UINTN got = size;
    EFI_STATUS status = reader_(handle_, static_cast<UINTN>(offset), &got, buffer);
    if (EFI_ERROR(status)) return Fail(status, IMAGE_ERROR_READ);
    if (got != size) return Fail(EFI_UNSUPPORTED, IMAGE_ERROR_READ);
    return EFI_SUCCESS;
  }

  // Whether the byte at Offset lies within the file.
  bool Readable(UINT64 offset) {
    // A failure here sets no ErrorCode; the caller does that. Because the reader refuses bytes
    // outside the file, probing the last byte of a range is enough to show that the range does not
    // run past the end.
    UINT8 byte = 0;
    UINTN got = 1;
    return !EFI_ERROR(reader_(handle_, static_cast<UINTN>(offset), &got, &byte)) && got == 1;
  }

  EFI_STATUS Fail(EFI_STATUS status, UINT32 code) {
    facts_->ErrorCode = code;
    return status;
  }
  EFI_STATUS Inconsistent() { return Fail(EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADER); }

 private:
  ImageReader reader_;
  void *handle_;
  ImageFacts *facts_;
};

// What the section walk and the debug directory search need, for PE and TE.
struct SectionLayout {
  UINT64 TableOffset;
  UINT32 Count;
  UINT32 Lowering;  // TE: StrippedSize - 40, subtracted from RVAs and file offsets
  bool HasDebug;
  EFI_IMAGE_DATA_DIRECTORY Debug;
};

bool MachineSupported(UINT16 machine) {
  return machine == IMAGE_FILE_MACHINE_X64 || machine == IMAGE_FILE_MACHINE_EBC || machine == IMAGE_FILE_MACHINE_I386 ||
         machine == IMAGE_FILE_MACHINE_ARM64;
}

// A TE image has StrippedSize bytes of its former headers replaced by a 40-byte TE header, while
// its addresses still count from the former start. With StrippedSize 440 and BaseOfCode 576, the
// lowering is 400 and SizeOfHeaders is 576 - 440 + 40 = 176, which is also where address 576 lies
// in the file.
EFI_STATUS CheckTe(HeaderCheck &check, const UINT8 *header, ImageFacts *facts, SectionLayout *layout) {
  EFI_TE_IMAGE_HEADER te = common::LoadUnaligned<EFI_TE_IMAGE_HEADER>(header);
  facts->IsTe = TRUE;
  facts->Machine = te.Machine;
  facts->ImageType = te.Subsystem;
  // These tests keep the subtractions below from wrapping. They also make the lowering at least 1,
  // which ReadSection relies on to tell TE from PE.
  if (te.StrippedSize <= TeHeaderSize || te.BaseOfCode <= te.StrippedSize) return check.Inconsistent();
  UINT64 sizeOfHeaders = static_cast<UINT64>(te.BaseOfCode) - te.StrippedSize + TeHeaderSize;
  if (sizeOfHeaders > 0xFFFFFFFFull || !check.Readable(sizeOfHeaders - 1)) return check.Inconsistent();
  for (const EFI_IMAGE_DATA_DIRECTORY &dir : te.DataDirectory) {
    if (dir.Size != 0 && dir.VirtualAddress == 0) return check.Inconsistent();
  }
  facts->SizeOfHeaders = static_cast<UINT32>(sizeOfHeaders);
  UINT32 lowering = te.StrippedSize - TeHeaderSize;
  facts->ImageAddress = te.ImageBase + lowering;
  layout->TableOffset = TeHeaderSize;
  layout->Count = te.NumberOfSections;
  layout->Lowering = lowering;
  layout->Debug = te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG];
  layout->HasDebug = layout->Debug.Size != 0;
  return EFI_SUCCESS;
}

// Both optional header forms are reduced to the same few locals, so the checks after them are
// written once. The layout is filled only when all of them have passed.
EFI_STATUS CheckPe(HeaderCheck &check, const UINT8 *header, UINT32 peOffset, ImageFacts *facts, SectionLayout *layout) {
  EFI_IMAGE_FILE_HEADER file = common::LoadUnaligned<EFI_IMAGE_FILE_HEADER>(header + 4);
  const UINT8 *optional = header + EFI_IMAGE_OPTIONAL_HEADER_OFFSET;
  UINT16 magic = common::LoadUnaligned<UINT16>(optional);
  facts->Machine = file.Machine;

  UINT32 rvaCount = 0, sizeOfImage = 0, sizeOfHeaders = 0, fixedSize = 0;
  UINT16 subsystem = 0;
  UINT64 imageBase = 0;
  const UINT8 *directories = nullptr;
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    EFI_IMAGE_OPTIONAL_HEADER32 oh = common::LoadUnaligned<EFI_IMAGE_OPTIONAL_HEADER32>(optional);
    rvaCount = oh.NumberOfRvaAndSizes;
    sizeOfImage = oh.SizeOfImage;
    sizeOfHeaders = oh.SizeOfHeaders;
    subsystem = oh.Subsystem;
    imageBase = oh.ImageBase;
    fixedSize = EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE;
    directories = optional + EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE;
  } else if (magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    EFI_IMAGE_OPTIONAL_HEADER64 oh = common::LoadUnaligned<EFI_IMAGE_OPTIONAL_HEADER64>(optional);
    rvaCount = oh.NumberOfRvaAndSizes;
    sizeOfImage = oh.SizeOfImage;
    sizeOfHeaders = oh.SizeOfHeaders;
    subsystem = oh.Subsystem;
    imageBase = oh.ImageBase;
    fixedSize = EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE;
    directories = optional + EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE;
  } else {
    return check.Fail(EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED_FORMAT);
  }

  if (rvaCount > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) return check.Inconsistent();
  // The optional header must be exactly as long as its directory count implies: PE32+ with 16
  // directories gives 112 + 8 * 16 = 240 bytes. The limit on the count above keeps the product
  // from overflowing.
  if (file.SizeOfOptionalHeader != fixedSize + 8 * rvaCount) return check.Inconsistent();
  UINT64 tableOffset = static_cast<UINT64>(peOffset) + EFI_IMAGE_OPTIONAL_HEADER_OFFSET + file.SizeOfOptionalHeader;
  // With the PE header at 128 and a 240-byte optional header, the section table starts at 128 + 24
  // + 240 = 392. Three sections take 120 bytes, so a SizeOfHeaders of 512 just passes, as (512 -
  // 392) / 40 is 3; the image size test is stricter and wants at least 4. Comparing with
  // tableOffset first keeps both subtractions from wrapping.
  if (sizeOfImage <= tableOffset || (sizeOfImage - tableOffset) / SectionHeaderSize <= file.NumberOfSections) {
    return check.Inconsistent();
  }
  if (sizeOfHeaders <= tableOffset || sizeOfHeaders >= sizeOfImage ||
      (sizeOfHeaders - tableOffset) / SectionHeaderSize < file.NumberOfSections) {
    return check.Inconsistent();
  }
  if (!check.Readable(sizeOfHeaders - 1)) return check.Inconsistent();
  if (rvaCount > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    EFI_IMAGE_DATA_DIRECTORY certs = common::LoadUnaligned<EFI_IMAGE_DATA_DIRECTORY>(
        directories + sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
    if (certs.Size != 0) {
      // The VirtualAddress of the certificate directory is a file offset, unlike that of the other
      // directories, so it is checked against the file directly. The sum is made in 64 bits so
      // that two large fields cannot wrap to a small end.
      UINT64 end = static_cast<UINT64>(certs.VirtualAddress) + certs.Size;
      if (end > 0xFFFFFFFFull || !check.Readable(end - 1)) return check.Inconsistent();
    }
  }

  facts->ImageType = subsystem;
  facts->SizeOfHeaders = sizeOfHeaders;
  facts->ImageAddress = imageBase;
  layout->TableOffset = tableOffset;
  layout->Count = file.NumberOfSections;
  layout->Lowering = 0;
  layout->HasDebug = rvaCount > EFI_IMAGE_DIRECTORY_ENTRY_DEBUG;
  if (layout->HasDebug) {
    layout->Debug = common::LoadUnaligned<EFI_IMAGE_DATA_DIRECTORY>(directories + sizeof(EFI_IMAGE_DATA_DIRECTORY) *
                                                                                      EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  }
  return EFI_SUCCESS;
}

// Reads section Index, with TE addresses brought to file positions; a TE
// address below the stripped headers is inconsistent.
EFI_STATUS ReadSection(HeaderCheck &check, const SectionLayout &layout, UINT32 index,
                       EFI_IMAGE_SECTION_HEADER *section) {
  EFI_STATUS status =
      check.Read(layout.TableOffset + static_cast<UINT64>(index) * SectionHeaderSize, SectionHeaderSize, section);
  if (EFI_ERROR(status)) return status;
  // Only TE has a nonzero lowering, so a PE section header is passed on exactly as read.
  if (layout.Lowering == 0) return EFI_SUCCESS;
  if (section->VirtualAddress < layout.Lowering || section->PointerToRawData < layout.Lowering) {
    // Only a section with file contents must lie past the stripped headers;
    // an empty one is never read and keeps a harmless position.
    if (section->SizeOfRawData != 0) return check.Inconsistent();
    section->VirtualAddress =
        section->VirtualAddress >= layout.Lowering ? section->VirtualAddress - layout.Lowering : 0;
    section->PointerToRawData = 0;
    return EFI_SUCCESS;
  }
  section->VirtualAddress -= layout.Lowering;
  section->PointerToRawData -= layout.Lowering;
  return EFI_SUCCESS;
}

// A section with contents must start behind the headers, both in memory and in the file, and end
// inside the file. TE values arrive already lowered, which makes them comparable with
// SizeOfHeaders. For 0x200 bytes of raw data at 0x400, the byte probed is 0x5FF.
EFI_STATUS CheckSections(HeaderCheck &check, const SectionLayout &layout, const ImageFacts *facts) {
  for (UINT32 i = 0; i < layout.Count; ++i) {
    EFI_IMAGE_SECTION_HEADER section;
    EFI_STATUS status = ReadSection(check, layout, i, &section);
    if (EFI_ERROR(status)) return status;
    // An empty section has no bytes in the file, so its position is not held to the rules below.
    if (section.SizeOfRawData == 0) continue;
    if (section.VirtualAddress < facts->SizeOfHeaders || section.PointerToRawData < facts->SizeOfHeaders) {
      return check.Inconsistent();
    }
    UINT64 end = static_cast<UINT64>(section.PointerToRawData) + section.SizeOfRawData;
    if (end > 0xFFFFFFFFull || !check.Readable(end - 1)) return check.Inconsistent();
  }
  return EFI_SUCCESS;
}

// Walks the debug directory entries up to the CodeView one. Only whether
// they can be read matters here: an image whose debug directory points
// outside the file is refused.
EFI_STATUS CheckDebugDirectory(HeaderCheck &check, const SectionLayout &layout) {
  if (!layout.HasDebug || layout.Debug.Size == 0) return EFI_SUCCESS;
  // An address within the stripped headers has no place in the TE file. There is nothing to read,
  // and the image is not refused for it.
  if (layout.Debug.VirtualAddress < layout.Lowering) return EFI_SUCCESS;
  UINT32 rva = layout.Debug.VirtualAddress - layout.Lowering;
  UINT64 fileOffset = 0;
  for (UINT32 i = 0; i < layout.Count; ++i) {
    EFI_IMAGE_SECTION_HEADER section;
    // Every section was read once already; a failure now is a read failure.
    EFI_STATUS status = ReadSection(check, layout, i, &section);
    if (EFI_ERROR(status)) return check.Fail(EFI_UNSUPPORTED, IMAGE_ERROR_READ);
    // A zero VirtualSize falls back to the raw size, so such a section can still be found to hold
    // the directory.
    UINT32 span = section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
    if (rva >= section.VirtualAddress &&
        static_cast<UINT64>(rva) < static_cast<UINT64>(section.VirtualAddress) + span) {
      // For a section at address 0x1000 with its data at file position 0x400, a directory at
      // 0x1010 is read from 0x410.
      fileOffset = static_cast<UINT64>(rva) - section.VirtualAddress + section.PointerToRawData;
      break;
    }
  }
  // Zero stands for no section found. A directory address outside the sections is passed over, not
  // refused.
  if (fileOffset == 0) return EFI_SUCCESS;
  constexpr UINT32 EntrySize = sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
  // Only whole entries are read: a size of 60 gives entries at 0 and 28, and the 4 bytes left over
  // are ignored.
  for (UINT64 at = 0; at + EntrySize <= layout.Debug.Size; at += EntrySize) {
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY entry;
    if (EFI_ERROR(check.Read(fileOffset + at, EntrySize, &entry))) return check.Fail(EFI_UNSUPPORTED, IMAGE_ERROR_READ);
    if (entry.Type == EFI_IMAGE_DEBUG_TYPE_CODEVIEW) break;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Records the size that ImageReadFromBuffer checks its reads against, so it has to run before that
// reader is used on a buffer. PeHeaderOffset stays 0 for an image without a DOS signature, and
// PeHeader is null when the offset falls outside the buffer.
void SetImageUnderVerification(const void *FileBuffer, UINTN FileSize) {
  ImageUnderVerification &image = gDriverState.Image;
  image.Base = static_cast<const UINT8 *>(FileBuffer);
  image.Size = FileBuffer != nullptr ? FileSize : 0;
  image.PeHeaderOffset = 0;
  if (image.Base != nullptr && image.Size >= sizeof(EFI_IMAGE_DOS_HEADER) &&
      common::LoadUnaligned<UINT16>(image.Base) == EFI_IMAGE_DOS_SIGNATURE) {
    image.PeHeaderOffset = common::LoadUnaligned<UINT32>(image.Base + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
  }
  image.PeHeader =
      image.Base != nullptr && image.PeHeaderOffset < image.Size ? image.Base + image.PeHeaderOffset : nullptr;
}

// The handle is the image buffer itself, but its length comes from gDriverState, so both must
// describe the same buffer. A read is all or nothing: *ReadSize is not shortened, and a range that
// passes the end is EFI_INVALID_PARAMETER.
EFI_STATUS ImageReadFromBuffer(void *FileHandle, UINTN FileOffset, UINTN *ReadSize, void *Buffer) {
  if (FileHandle == nullptr || ReadSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN size = *ReadSize;
  UINTN imageSize = gDriverState.Image.Size;
  // Holding the sum within 32 bits first means the addition in the next test cannot wrap.
  if (size > 0xFFFFFFFFull || FileOffset > 0xFFFFFFFFull - size) return EFI_INVALID_PARAMETER;
  if (FileOffset + size > imageSize || FileOffset >= imageSize) return EFI_INVALID_PARAMETER;
  common::CopyBytes(Buffer, static_cast<const UINT8 *>(FileHandle) + FileOffset, size);
  return EFI_SUCCESS;
}

// Facts is cleared first and filled as the checks go, so after a failure it can hold some values
// beside ErrorCode. The header check must come before the section and debug walks, which follow
// the layout it fills.
EFI_STATUS ValidateImageHeaders(ImageReader Reader, void *FileHandle, ImageFacts *Facts) {
  if (Reader == nullptr || Facts == nullptr) return EFI_INVALID_PARAMETER;
  common::ZeroBytes(Facts, sizeof(*Facts));
  HeaderCheck check(Reader, FileHandle, Facts);

  UINT8 dos[sizeof(EFI_IMAGE_DOS_HEADER)];
  EFI_STATUS status = check.Read(0, sizeof(dos), dos);
  if (EFI_ERROR(status)) return status;
  UINT32 peOffset = 0;
  // Without a DOS signature, the PE or TE header is taken to start at offset 0.
  if (common::LoadUnaligned<UINT16>(dos) == EFI_IMAGE_DOS_SIGNATURE)
    peOffset = common::LoadUnaligned<UINT32>(dos + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
  Facts->PeHeaderOffset = peOffset;

  UINT8 header[PeHeaderReadSize];
  // All 264 bytes are read before the kind of image is known, so a file that ends sooner is
  // refused, even one with the shorter TE header.
  status = check.Read(peOffset, sizeof(header), header);
  if (EFI_ERROR(status)) return status;

  SectionLayout layout{};
  if (common::LoadUnaligned<UINT16>(header) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    status = CheckTe(check, header, Facts, &layout);
  } else if (common::LoadUnaligned<UINT32>(header) == EFI_IMAGE_NT_SIGNATURE) {
    status = CheckPe(check, header, peOffset, Facts, &layout);
  } else {
    status = check.Fail(EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED_FORMAT);
  }
  if (EFI_ERROR(status)) return status;
  if (!MachineSupported(Facts->Machine)) return check.Fail(EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED_FORMAT);

  status = CheckSections(check, layout, Facts);
  if (EFI_ERROR(status)) return status;
  return CheckDebugDirectory(check, layout);
}

}  // namespace imageauth
