/*
 * Assembles PE and TE images in memory from settings collected by chained setters. The setters
 * only store values; Build computes the layout, writes section contents, certificate and headers
 * into one buffer, and then applies the requested malformations. A TE image is first built as a
 * PE32+ file and then has its front replaced. Order matters in Build: offsets are fixed before
 * anything is written, headers go over contents, and overrides go over headers. The certificate
 * wrappers produce entries for the Certificate setter, and PeChecksum serves Build's checksum
 * step.
 */
#include "sim/image/pe_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// Divides instead of masking, so the alignment need not be a power of two: 0x201 at 0x200 gives
// 0x400, and 0x200 stays. An alignment of 0 leaves the value alone.
uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  if (alignment == 0) return value;
  return (value + alignment - 1) / alignment * alignment;
}

// Writes sizeof(T) bytes in host byte order, so the argument's type decides the field's width. A
// write past the end grows the buffer, with zeros in the gap.
template <typename T>
void Put(std::vector<uint8_t> &out, size_t offset, const T &value) {
  if (offset + sizeof(T) > out.size()) out.resize(offset + sizeof(T));
  std::memcpy(out.data() + offset, &value, sizeof(T));
}

void PutBytes(std::vector<uint8_t> &out, size_t offset, std::span<const uint8_t> bytes) {
  if (offset + bytes.size() > out.size()) out.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<ptrdiff_t>(offset));
}

std::vector<uint8_t> WrapCertificate(uint16_t type, std::span<const uint8_t> prefix, std::span<const uint8_t> data) {
  WIN_CERTIFICATE header{};
  // Taken before the padding is added: 5 bytes of data with no prefix give dwLength 13 in a
  // 16-byte entry.
  header.dwLength = static_cast<uint32_t>(sizeof(header) + prefix.size() + data.size());
  header.wRevision = WIN_CERT_REVISION_2_0;
  header.wCertificateType = type;
  std::vector<uint8_t> out(sizeof(header));
  std::memcpy(out.data(), &header, sizeof(header));
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), data.begin(), data.end());
  out.resize(AlignUp(static_cast<uint32_t>(out.size()), 8), 0);
  return out;
}

}  // namespace

PeBuilder &PeBuilder::Kind(PeKind kind) {
  kind_ = kind;
  return *this;
}
PeBuilder &PeBuilder::Machine(uint16_t machine) {
  machine_ = machine;
  return *this;
}
PeBuilder &PeBuilder::Subsystem(uint16_t subsystem) {
  subsystem_ = subsystem;
  return *this;
}
PeBuilder &PeBuilder::ImageBase(uint64_t base) {
  imageBase_ = base;
  return *this;
}
PeBuilder &PeBuilder::EntryPoint(uint32_t rva) {
  entryPoint_ = rva;
  return *this;
}
PeBuilder &PeBuilder::FileAlignment(uint32_t value) {
  fileAlignment_ = value;
  return *this;
}
PeBuilder &PeBuilder::SectionAlignment(uint32_t value) {
  sectionAlignment_ = value;
  return *this;
}
PeBuilder &PeBuilder::NumberOfRvaAndSizes(uint32_t n) {
  // Capped at the size of the directory array that Build copies from.
  numberOfRvaAndSizes_ = std::min<uint32_t>(n, EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES);
  return *this;
}
// An index outside the array is ignored. An entry at or beyond NumberOfRvaAndSizes is kept here
// but does not reach a PE header. A certificate table replaces the security entry set here.
PeBuilder &PeBuilder::Directory(uint32_t index, uint32_t virtualAddress, uint32_t size) {
  if (index < EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) directories_[index] = {virtualAddress, size};
  return *this;
}
// The order of calls is the order of the section table and of the automatic placement; the first
// section also supplies the default entry point.
PeBuilder &PeBuilder::AddSection(PeSectionSpec section) {
  sections_.push_back(std::move(section));
  return *this;
}
PeBuilder &PeBuilder::AddSection(std::string name, std::vector<uint8_t> data, uint32_t characteristics) {
  PeSectionSpec s;
  s.name = std::move(name);
  s.data = std::move(data);
  s.characteristics = characteristics;
  return AddSection(std::move(s));
}
// An empty table still counts as present: the file is padded and the security directory points at
// its end with size 0.
PeBuilder &PeBuilder::Certificate(std::vector<uint8_t> table) {
  certificate_ = std::move(table);
  return *this;
}
PeBuilder &PeBuilder::TrailingBytes(std::vector<uint8_t> bytes) {
  trailing_ = std::move(bytes);
  return *this;
}
PeBuilder &PeBuilder::BytesAfterCertificate(std::vector<uint8_t> bytes) {
  afterCertificate_ = std::move(bytes);
  return *this;
}
// Has no effect on TE images, for which Build returns before the checksum step.
PeBuilder &PeBuilder::ComputeChecksum(bool on) {
  checksum_ = on;
  return *this;
}
// Replaces the whole set from an earlier call; the two are not merged.
PeBuilder &PeBuilder::Malform(PeMalformations m) {
  malformations_ = std::move(m);
  return *this;
}

// Changes no builder state, so a test can build, adjust a setting and build again.
std::vector<uint8_t> PeBuilder::Build() const {
  const bool pe32 = kind_ == PeKind::Pe32;
  const uint32_t lfanew = kDefaultLfanew;
  const uint32_t fixedOptional = pe32 ? EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE : EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE;
  const uint32_t optionalSize = fixedOptional + numberOfRvaAndSizes_ * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  const uint32_t fileHeaderOffset = lfanew + 4;
  const uint32_t optionalOffset = lfanew + EFI_IMAGE_OPTIONAL_HEADER_OFFSET;
  // With PE32+ and 16 directories, the optional header starts at 0x98 and takes 0xF0 bytes, so the
  // section table starts at 0x188. One 40-byte section header ends at 0x1B0, and the headers are
  // padded to 0x200; a fourth section would push them to 0x400.
  const uint32_t sectionTableOffset = optionalOffset + optionalSize;
  const uint32_t headersEnd =
      sectionTableOffset + static_cast<uint32_t>(sections_.size() * sizeof(EFI_IMAGE_SECTION_HEADER));
  const uint32_t sizeOfHeaders = AlignUp(headersEnd, fileAlignment_);
  const uint32_t sectionAlignment = sectionAlignment_.value_or(kind_ == PeKind::Te ? fileAlignment_ : 0x1000);

  // Section placement: raw data in file order, virtual ranges in memory order.
  std::vector<EFI_IMAGE_SECTION_HEADER> headers(sections_.size());
  uint32_t nextRaw = sizeOfHeaders;
  uint32_t nextVirtual = AlignUp(sizeOfHeaders, sectionAlignment);
  uint32_t fileEnd = sizeOfHeaders;
  // Starts behind the headers, so that an image without sections still has a size covering them.
  uint32_t imageEnd = nextVirtual;
  uint32_t sizeOfCode = 0, sizeOfData = 0, baseOfCode = 0, baseOfData = 0;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const PeSectionSpec &s = sections_[i];
    EFI_IMAGE_SECTION_HEADER &h = headers[i];
    // The header was zeroed, so shorter names are zero-padded; a name of 8 bytes or more has no
    // terminator.
    std::memcpy(h.Name, s.name.data(), std::min<size_t>(s.name.size(), EFI_IMAGE_SIZEOF_SHORT_NAME));
    const uint32_t dataSize = static_cast<uint32_t>(s.data.size());
    h.VirtualSize = s.virtualSize.value_or(dataSize);
    h.VirtualAddress = s.virtualAddress.value_or(nextVirtual);
    h.SizeOfRawData = s.sizeOfRawData.value_or(AlignUp(dataSize, fileAlignment_));
    // A section without data or a forced raw size gets pointer 0, meaning no bytes in the file,
    // and uses up no raw slot.
    h.PointerToRawData = s.pointerToRawData.value_or(dataSize == 0 && !s.sizeOfRawData ? 0 : nextRaw);
    h.Characteristics = s.characteristics;
    if (!s.pointerToRawData && h.PointerToRawData != 0) nextRaw = AlignUp(nextRaw + h.SizeOfRawData, fileAlignment_);
    // An explicit pointer does not extend the file, so it may point past the end on purpose.
    if (h.PointerToRawData != 0 && !s.pointerToRawData)
      fileEnd = std::max(fileEnd, h.PointerToRawData + std::max(dataSize, h.SizeOfRawData));
    // The larger size counts: 0x234 bytes of data have a raw size of 0x400, so a section at 0x1000
    // ends at 0x1400 and the next one starts at 0x2000. An empty section counts as one byte, which
    // keeps the next address distinct from its own. An explicit address leaves nextVirtual alone
    // but can still raise the image end.
    const uint32_t span = std::max(h.VirtualSize, h.SizeOfRawData);
    if (!s.virtualAddress) nextVirtual = AlignUp(h.VirtualAddress + std::max(span, 1u), sectionAlignment);
    imageEnd = std::max(imageEnd, AlignUp(h.VirtualAddress + span, sectionAlignment));
    // Sections without the code flag are all counted as data. A base of 0 means "not set yet", so
    // the first section of each sort supplies it.
    if (s.characteristics & EFI_IMAGE_SCN_CNT_CODE) {
      sizeOfCode += h.SizeOfRawData;
      if (baseOfCode == 0) baseOfCode = h.VirtualAddress;
    } else {
      sizeOfData += h.SizeOfRawData;
      if (baseOfData == 0) baseOfData = h.VirtualAddress;
    }
  }
  if (baseOfCode == 0 && !headers.empty()) baseOfCode = headers[0].VirtualAddress;

  std::vector<uint8_t> out(sizeOfHeaders, 0);
  // Section contents. Data shorter than SizeOfRawData is zero-padded; data
  // longer (SizeOfRawData forced small) is written whole, as a broken linker
  // would leave it.
  out.resize(fileEnd, 0);
  for (size_t i = 0; i < sections_.size(); ++i) {
    const uint64_t at = headers[i].PointerToRawData;
    if (at == 0) continue;
    // Without this, PutBytes would grow the file to reach an explicit pointer beyond its end. The
    // sum is 64-bit, so a pointer near 4 GiB does not wrap.
    if (sections_[i].pointerToRawData && at + sections_[i].data.size() > fileEnd) continue;
    PutBytes(out, at, sections_[i].data);
  }
  out.insert(out.end(), trailing_.begin(), trailing_.end());

  // Works on a copy, as the security entry depends on this build's layout and the stored
  // directories must stay as set.
  EFI_IMAGE_DATA_DIRECTORY dirs[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
  std::memcpy(dirs, directories_, sizeof(dirs));
  if (certificate_) {
    // A file ending at 0x605 is padded so that the table starts at 0x608. The padding comes first
    // because the directory records the resulting offset.
    out.resize(AlignUp(static_cast<uint32_t>(out.size()), 8), 0);
    dirs[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY] = {static_cast<uint32_t>(out.size()),
                                                static_cast<uint32_t>(certificate_->size())};
    out.insert(out.end(), certificate_->begin(), certificate_->end());
  }
  out.insert(out.end(), afterCertificate_.begin(), afterCertificate_.end());

  // DOS header with a minimal stub region.
  EFI_IMAGE_DOS_HEADER dos{};
  dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
  dos.e_lfanew = lfanew;
  // Headers are written after the contents, so section data explicitly placed in the header area
  // cannot damage these structures.
  Put(out, 0, dos);
  Put(out, lfanew, EFI_IMAGE_NT_SIGNATURE);

  EFI_IMAGE_FILE_HEADER file{};
  file.Machine = machine_;
  file.NumberOfSections = static_cast<uint16_t>(sections_.size());
  file.SizeOfOptionalHeader = static_cast<uint16_t>(optionalSize);
  file.Characteristics =
      EFI_IMAGE_FILE_EXECUTABLE_IMAGE | (pe32 ? EFI_IMAGE_FILE_32BIT_MACHINE : EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE);
  Put(out, fileHeaderOffset, file);

  const uint32_t entry = entryPoint_.value_or(headers.empty() ? 0 : headers[0].VirtualAddress);
  const size_t dirBytes = numberOfRvaAndSizes_ * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  if (pe32) {
    EFI_IMAGE_OPTIONAL_HEADER32 opt{};
    opt.Magic = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    opt.SizeOfCode = sizeOfCode;
    opt.SizeOfInitializedData = sizeOfData;
    opt.AddressOfEntryPoint = entry;
    opt.BaseOfCode = baseOfCode;
    opt.BaseOfData = baseOfData;
    opt.ImageBase = static_cast<uint32_t>(imageBase_);
    opt.SectionAlignment = sectionAlignment;
    opt.FileAlignment = fileAlignment_;
    opt.SizeOfImage = imageEnd;
    opt.SizeOfHeaders = sizeOfHeaders;
    opt.Subsystem = subsystem_;
    opt.NumberOfRvaAndSizes = numberOfRvaAndSizes_;
    std::memcpy(opt.DataDirectory, dirs, sizeof(dirs));
    std::vector<uint8_t> raw(sizeof(opt));
    std::memcpy(raw.data(), &opt, sizeof(opt));
    // The struct has room for all 16 directories, but only the requested ones are kept. With 6 in
    // a PE32+ header that is 112 + 48 = 160 bytes, right where the section table begins.
    raw.resize(fixedOptional + dirBytes);
    PutBytes(out, optionalOffset, raw);
  } else {
    EFI_IMAGE_OPTIONAL_HEADER64 opt{};
    opt.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    opt.SizeOfCode = sizeOfCode;
    opt.SizeOfInitializedData = sizeOfData;
    opt.AddressOfEntryPoint = entry;
    opt.BaseOfCode = baseOfCode;
    // PE32+ has no BaseOfData; its place belongs to the 64-bit ImageBase.
    opt.ImageBase = imageBase_;
    opt.SectionAlignment = sectionAlignment;
    opt.FileAlignment = fileAlignment_;
    opt.SizeOfImage = imageEnd;
    opt.SizeOfHeaders = sizeOfHeaders;
    opt.Subsystem = subsystem_;
    opt.NumberOfRvaAndSizes = numberOfRvaAndSizes_;
    std::memcpy(opt.DataDirectory, dirs, sizeof(dirs));
    std::vector<uint8_t> raw(sizeof(opt));
    std::memcpy(raw.data(), &opt, sizeof(opt));
    raw.resize(fixedOptional + dirBytes);
    PutBytes(out, optionalOffset, raw);
  }
  for (size_t i = 0; i < headers.size(); ++i)
    Put(out, sectionTableOffset + i * sizeof(EFI_IMAGE_SECTION_HEADER), headers[i]);

  const PeMalformations &m = malformations_;
  // The 32-bit struct serves both formats here and for SizeOfHeaders and SizeOfImage below:
  // BaseOfData plus a 4-byte ImageBase take the same room as the 8-byte ImageBase of PE32+.
  // NumberOfRvaAndSizes comes after the stack and heap sizes, which are wider in PE32+, so its
  // offset depends on the format.
  const size_t checksumOffset = optionalOffset + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum);
  const size_t rvaCountOffset = optionalOffset + (pe32 ? offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes)
                                                       : offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes));
  const size_t dirOffset = optionalOffset + fixedOptional;

  if (kind_ == PeKind::Te) {
    // Everything before the section table goes; the TE header takes its place.
    const uint32_t stripped = sectionTableOffset;
    // Section headers keep their PE file offsets, so a reader subtracts StrippedSize and adds the
    // 40-byte header. With 0x188 bytes stripped, raw data at 0x200 is found at 0x200 - 0x188 +
    // 0x28 = 0xA0.
    EFI_TE_IMAGE_HEADER te{};
    te.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
    te.Machine = machine_;
    te.NumberOfSections = static_cast<uint8_t>(m.numberOfSections.value_or(sections_.size()));
    te.Subsystem = static_cast<uint8_t>(subsystem_);
    te.StrippedSize = m.teStrippedSize.value_or(static_cast<uint16_t>(stripped));
    te.AddressOfEntryPoint = entry;
    te.BaseOfCode = m.teBaseOfCode.value_or(baseOfCode);
    te.ImageBase = imageBase_;
    // Only these two directories exist in a TE header. They are taken even if NumberOfRvaAndSizes
    // is too small to include them in a PE header.
    te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC] = dirs[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
    te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG] = dirs[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG];
    std::vector<uint8_t> teFile(sizeof(te));
    std::memcpy(teFile.data(), &te, sizeof(te));
    teFile.insert(teFile.end(), out.begin() + stripped, out.end());
    for (const auto &p : m.patches) PutBytes(teFile, p.offset, p.bytes);
    if (m.truncateTo && *m.truncateTo < teFile.size()) teFile.resize(*m.truncateTo);
    return teFile;
  }

  if (m.dosSignature) Put(out, 0, *m.dosSignature);
  // Changes only the pointer. The PE header stays at 0x80, and the overrides below still find it
  // through the local lfanew.
  if (m.eLfanew) Put(out, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), *m.eLfanew);
  if (m.peSignature) Put(out, lfanew, *m.peSignature);
  if (m.magic) Put(out, optionalOffset, *m.magic);
  if (m.numberOfSections)
    Put(out, fileHeaderOffset + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections), *m.numberOfSections);
  if (m.sizeOfOptionalHeader)
    Put(out, fileHeaderOffset + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader), *m.sizeOfOptionalHeader);
  if (m.numberOfRvaAndSizes) Put(out, rvaCountOffset, *m.numberOfRvaAndSizes);
  if (m.sizeOfHeaders)
    Put(out, optionalOffset + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders), *m.sizeOfHeaders);
  if (m.sizeOfImage) Put(out, optionalOffset + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage), *m.sizeOfImage);
  // With fewer than five directories this slot is not part of the header, and the write would land
  // in the section table.
  if (m.securityDirectory && numberOfRvaAndSizes_ > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY)
    Put(out, dirOffset + EFI_IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(EFI_IMAGE_DATA_DIRECTORY), *m.securityDirectory);
  // Patches come after the named overrides and win where they overlap. The checksum then covers
  // the broken bytes and replaces a patch made to its own field. Truncation is last, so the
  // checksum still describes the full-length file.
  for (const auto &p : m.patches) PutBytes(out, p.offset, p.bytes);
  if (checksum_) Put(out, checksumOffset, PeChecksum(out, checksumOffset));
  if (m.truncateTo && *m.truncateTo < out.size()) out.resize(*m.truncateTo);
  return out;
}

std::vector<uint8_t> WrapPkcs7(std::span<const uint8_t> signedData) {
  return WrapCertificate(WIN_CERT_TYPE_PKCS_SIGNED_DATA, {}, signedData);
}

// The GUID goes in as its in-memory bytes and counts towards dwLength: 10 bytes of data give 8 +
// 16 + 10 = 34, padded to 40.
std::vector<uint8_t> WrapUefiGuidCertificate(const EFI_GUID &certType, std::span<const uint8_t> data) {
  const auto *g = reinterpret_cast<const uint8_t *>(&certType);
  return WrapCertificate(WIN_CERT_TYPE_EFI_GUID, std::span<const uint8_t>(g, sizeof(EFI_GUID)), data);
}

// Expects an even checksumOffset, so that the field is exactly two of the words summed. Away from
// that field, the bytes 01 02 03 give 0x0201 + 0x0003 = 0x0204, plus length 3 = 0x0207; an odd
// last byte is the low half of its word.
uint32_t PeChecksum(std::span<const uint8_t> file, size_t checksumOffset) {
  // 16-bit one's-complement-style sum with carries folded, the checksum field
  // counted as zero, plus the file length.
  uint64_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    uint16_t word = file[i];
    if (i + 1 < file.size()) word |= static_cast<uint16_t>(file[i + 1] << 8);
    if (i >= checksumOffset && i < checksumOffset + 4) word = 0;
    sum += word;
    // Adds the carry back in at the low end: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

}  // namespace sim
