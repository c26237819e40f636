/*
 * Encodes a volume description into a firmware volume image and parses such images back into a
 * list of offsets and sizes. Building runs from the inside out: sections become a file's data,
 * each file gets its header and checksums, and the volume header is summed and written once the
 * total length is known. Parsing goes the other way, checking the volume header first, then
 * walking the files and, inside them, the sections. The two directions share the alignment,
 * checksum and erase-polarity rules, so a change to one usually needs the matching change in the
 * other. A parse stops at the first error and returns its text without a view.
 */
#include "sim/fv/fv_image.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace sim {
namespace {

// Largest value a 24-bit size can hold, used as the marker for "the real size is in ExtendedSize".
// A section of exactly this many bytes therefore cannot use the small header.
constexpr size_t kLargeSection = 0xFFFFFF;
// State bits of a completely written file, 0x07 before erase polarity is applied.
constexpr EFI_FFS_FILE_STATE kLiveState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

// Works for any nonzero a, not just powers of two: AlignUp(13, 8) is 20 / 8 * 8 = 16, and an
// aligned n is unchanged.
size_t AlignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Copies bytes rather than casting the pointer, because offsets need not suit T's alignment. There
// is no bounds check: the caller guarantees offset + sizeof(T) fits. Get follows the same rule.
template <typename T>
void Put(std::vector<uint8_t> &out, size_t offset, const T &v) {
  std::memcpy(out.data() + offset, &v, sizeof(T));
}

template <typename T>
T Get(std::span<const uint8_t> in, size_t offset) {
  T v;
  std::memcpy(&v, in.data() + offset, sizeof(T));
  return v;
}

uint32_t Size24(const UINT8 (&size)[3]) { return size[0] | size[1] << 8 | size[2] << 16; }
// Bits above 24 are dropped, so callers pick the large header form before a size gets that big.
void SetSize24(UINT8 (&size)[3], uint32_t v) {
  size[0] = static_cast<UINT8>(v);
  size[1] = static_cast<UINT8>(v >> 8);
  size[2] = static_cast<UINT8>(v >> 16);
}

// Sum modulo 256. Storing the negated sum of a range makes the range plus that byte add up to 0,
// which is what the parser tests.
uint8_t Sum8(std::span<const uint8_t> bytes) {
  uint8_t s = 0;
  for (uint8_t b : bytes) s = static_cast<uint8_t>(s + b);
  return s;
}

std::string GuidText(const EFI_GUID &g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

std::vector<uint8_t> EncodeSection(const FvSectionSpec &s) {
  std::vector<uint8_t> out;
  // The form is chosen by the total with the 4-byte header. A body of 0xFFFFFA bytes gives
  // 0xFFFFFE and stays small; 0xFFFFFB gives 0xFFFFFF, so it takes the 8-byte header with
  // ExtendedSize 0x1000003.
  const size_t small = sizeof(EFI_COMMON_SECTION_HEADER) + s.body.size();
  if (small < kLargeSection) {
    EFI_COMMON_SECTION_HEADER h{};
    SetSize24(h.Size, static_cast<uint32_t>(small));
    h.Type = s.type;
    out.resize(sizeof(h));
    std::memcpy(out.data(), &h, sizeof(h));
  } else {
    EFI_COMMON_SECTION_HEADER2 h{};
    SetSize24(h.Size, kLargeSection);
    h.Type = s.type;
    h.ExtendedSize = static_cast<uint32_t>(sizeof(h) + s.body.size());
    out.resize(sizeof(h));
    std::memcpy(out.data(), &h, sizeof(h));
  }
  out.insert(out.end(), s.body.begin(), s.body.end());
  return out;
}

// The file's data: the sections, each starting 4-byte aligned from the
// file's start (the header is 24 or 32 bytes, both multiples of 4).
std::vector<uint8_t> FileData(const FvFileSpec &f) {
  // A rawData that is set but empty still wins over sections and gives a file with no data.
  if (f.rawData) return *f.rawData;
  std::vector<uint8_t> data;
  for (const auto &s : f.sections) {
    // Padding goes in front of a section, not after it: a 13-byte section is followed by three
    // zero bytes only if another comes, and the file's size never counts trailing padding.
    data.resize(AlignUp(data.size(), 4), 0);
    auto bytes = EncodeSection(s);
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  return data;
}

// Builds header and data of one file. The result is neither padded nor aligned;
// BuildFirmwareVolume places it on an 8-byte boundary.
std::vector<uint8_t> EncodeFile(const EFI_GUID &name, EFI_FV_FILETYPE type, EFI_FFS_FILE_ATTRIBUTES attributes,
                                const std::vector<uint8_t> &data, bool deleted, bool erasePolarity) {
  const bool large = sizeof(EFI_FFS_FILE_HEADER) + data.size() > EFI_FFS_MAX_SMALL_FILE_SIZE;
  const size_t headerSize = large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  std::vector<uint8_t> out(headerSize + data.size(), 0);
  EFI_FFS_FILE_HEADER2 h{};
  h.Name = name;
  h.Type = type;
  h.Attributes = static_cast<EFI_FFS_FILE_ATTRIBUTES>(attributes | (large ? FFS_ATTRIB_LARGE_FILE : 0));
  if (large) {
    // Size stays 0 in the large form; the parser takes ExtendedSize instead when
    // FFS_ATTRIB_LARGE_FILE is set.
    h.ExtendedSize = out.size();
  } else {
    SetSize24(h.Size, static_cast<uint32_t>(out.size()));
  }
  // The large header begins with the same fields as the small one, so copying headerSize bytes
  // yields either form.
  std::memcpy(out.data(), &h, headerSize);
  // Header checksum with State and IntegrityCheck.File counted as 0.
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] = 0;
  out[offsetof(EFI_FFS_FILE_HEADER, State)] = 0;
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] = 0;
  // Must run before the data checksum and State are filled in below, since the sum is defined with
  // both as 0. It covers all headerSize bytes, ExtendedSize included.
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] = static_cast<uint8_t>(-Sum8({out.data(), headerSize}));
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] =
      (attributes & FFS_ATTRIB_CHECKSUM) ? static_cast<uint8_t>(-Sum8(data)) : FFS_FIXED_CHECKSUM;
  EFI_FFS_FILE_STATE state = kLiveState | (deleted ? EFI_FILE_DELETED : 0);
  // With erase polarity 1 a set state bit is stored as 0: a live 0x07 is written as 0xF8, a
  // deleted 0x17 as 0xE8.
  out[offsetof(EFI_FFS_FILE_HEADER, State)] = erasePolarity ? static_cast<uint8_t>(~state) : state;
  std::copy(data.begin(), data.end(), out.begin() + static_cast<ptrdiff_t>(headerSize));
  return out;
}

// Walks the sections in [begin, end) of the volume; encapsulation sections
// that need no processing are entered, so their contents count as sections
// of the file too (depth first, as ReadSection numbers instances).
std::string WalkSections(std::span<const uint8_t> fv, size_t begin, size_t end, int depth,
                         std::vector<FvSectionView> *out) {
  if (depth > 8) return "sections nested too deep";
  size_t at = begin;
  while (at < end) {
    // Alignment counts from begin, not from the volume's start. Contents of an uncompressed
    // compression section start 9 bytes into it, so absolute alignment would miss their sections.
    at = begin + AlignUp(at - begin, 4);
    // One to three leftover bytes after the last section are padding, not a truncated header.
    if (at >= end) break;
    if (end - at < sizeof(EFI_COMMON_SECTION_HEADER))
      return fmt::format("section header at {:#x} cut off by the end of the file", at);
    auto h = Get<EFI_COMMON_SECTION_HEADER>(fv, at);
    size_t size = Size24(h.Size);
    size_t headerSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (size == kLargeSection) {
      if (end - at < sizeof(EFI_COMMON_SECTION_HEADER2)) return fmt::format("large section at {:#x} cut off", at);
      size = Get<EFI_COMMON_SECTION_HEADER2>(fv, at).ExtendedSize;
      headerSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    // The lower bound also guarantees progress: a size of 0 would otherwise loop forever at the
    // same offset.
    if (size < headerSize || size > end - at)
      return fmt::format("section at {:#x} claims {:#x} bytes, {:#x} remain in the file", at, size, end - at);
    // Recorded before its contents are entered, so a parent precedes its children. It stays listed
    // even when its contents are not entered.
    out->push_back({h.Type, at, headerSize, size});
    // The 20 bytes after the section header are a 16-byte GUID, DataOffset and Attributes.
    // DataOffset counts from the section's start, so with a 4-byte header the contents begin at 24
    // or later.
    if (h.Type == EFI_SECTION_GUID_DEFINED && size >= headerSize + 20) {
      const uint16_t dataOffset = Get<uint16_t>(fv, at + headerSize + 16);
      const uint16_t attributes = Get<uint16_t>(fv, at + headerSize + 18);
      if (!(attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) && dataOffset >= headerSize + 20 && dataOffset <= size)
        if (auto e = WalkSections(fv, at + dataOffset, at + size, depth + 1, out); !e.empty()) return e;
    } else if (h.Type == EFI_SECTION_COMPRESSION && size >= headerSize + 5) {
      // UncompressedLength (4), CompressionType (1): type 0 holds the sections as they are.
      if (fv[at + headerSize + 4] == 0)
        if (auto e = WalkSections(fv, at + headerSize + 5, at + size, depth + 1, out); !e.empty()) return e;
    }
    at += size;
  }
  return {};
}

}  // namespace

namespace FvSection {
FvSectionSpec Of(EFI_SECTION_TYPE type, std::vector<uint8_t> body) { return {type, std::move(body)}; }
FvSectionSpec Pe32(std::vector<uint8_t> image) { return Of(EFI_SECTION_PE32, std::move(image)); }
FvSectionSpec Te(std::vector<uint8_t> image) { return Of(EFI_SECTION_TE, std::move(image)); }
FvSectionSpec Raw(std::vector<uint8_t> data) { return Of(EFI_SECTION_RAW, std::move(data)); }
FvSectionSpec DxeDepex(std::vector<uint8_t> expression) { return Of(EFI_SECTION_DXE_DEPEX, std::move(expression)); }
FvSectionSpec UserInterface(std::u16string_view name) {
  // The extra zeroed character is the terminator: u"Shell" takes 12 bytes.
  std::vector<uint8_t> body((name.size() + 1) * 2, 0);
  std::memcpy(body.data(), name.data(), name.size() * 2);
  return Of(EFI_SECTION_USER_INTERFACE, std::move(body));
}
FvSectionSpec Version(uint16_t buildNumber, std::u16string_view text) {
  // Build number first, then the terminated text: u"1.0" gives 2 + 8 = 10 bytes.
  std::vector<uint8_t> body(2 + (text.size() + 1) * 2, 0);
  std::memcpy(body.data(), &buildNumber, 2);
  std::memcpy(body.data() + 2, text.data(), text.size() * 2);
  return Of(EFI_SECTION_VERSION, std::move(body));
}
FvSectionSpec FreeformSubtype(const EFI_GUID &subtype, std::span<const uint8_t> data) {
  std::vector<uint8_t> body(sizeof(EFI_GUID));
  std::memcpy(body.data(), &subtype, sizeof(EFI_GUID));
  body.insert(body.end(), data.begin(), data.end());
  return Of(EFI_SECTION_FREEFORM_SUBTYPE_GUID, std::move(body));
}
}  // namespace FvSection

FvSpec SingleImageVolume(std::optional<EFI_GUID> volumeName, const EFI_GUID &fileName, EFI_FV_FILETYPE type,
                         std::vector<uint8_t> image) {
  FvFileSpec file;
  file.name = fileName;
  file.type = type;
  file.sections = {FvSection::Pe32(std::move(image))};
  FvSpec spec;
  spec.name = volumeName;
  spec.files = {std::move(file)};
  return spec;
}

std::vector<uint8_t> BuildFirmwareVolume(const FvSpec &spec) {
  const bool polarity = (spec.attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const uint8_t erased = polarity ? 0xFF : 0x00;
  // The header struct already holds one block map entry; the added one is the all-zero terminator.
  constexpr size_t headerLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  bool large = false;

  std::vector<uint8_t> body;  // everything after the header
  size_t extOffset = 0;
  if (spec.name) {
    // The extended header travels inside a pad file, where readers that do not
    // know it skip it as padding.
    std::vector<uint8_t> ext(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));
    EFI_FIRMWARE_VOLUME_EXT_HEADER eh{*spec.name, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)};
    std::memcpy(ext.data(), &eh, sizeof(eh));
    // Volume offset of the extended header: it is the data of the first file, so it follows the
    // volume header and one small file header, 72 + 24 = 96.
    extOffset = headerLength + sizeof(EFI_FFS_FILE_HEADER);
    body = EncodeFile(EFI_GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                      EFI_FV_FILETYPE_FFS_PAD, 0, ext, false, polarity);
  }
  for (const auto &f : spec.files) {
    // body excludes the volume header, so alignment is worked out on the volume offset and
    // converted back. After the 44-byte name pad file, 72 + 44 = 116 rounds to 120 and body grows
    // to 48.
    body.resize(AlignUp(headerLength + body.size(), 8) - headerLength, erased);
    auto data = FileData(f);
    auto file = EncodeFile(f.name, f.type, f.attributes, data, f.deleted, polarity);
    // One large file is enough to mark the whole volume as FFS3.
    large = large || (file.size() > EFI_FFS_MAX_SMALL_FILE_SIZE);
    body.insert(body.end(), file.begin(), file.end());
  }
  // Whole blocks only, so the block map's count times blockSize equals the length: 0x1234 bytes in
  // 0x1000 blocks become 0x2000. blockSize must not be 0.
  size_t length = AlignUp(std::max<size_t>(headerLength + body.size(), spec.minimumSize), spec.blockSize);
  // Space not overwritten later keeps the erase byte, which the parser recognises as the end of
  // the file list.
  std::vector<uint8_t> out(length, erased);

  EFI_FIRMWARE_VOLUME_HEADER h{};
  h.FileSystemGuid = large ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  h.FvLength = length;
  h.Signature = EFI_FVH_SIGNATURE;
  h.Attributes = spec.attributes;
  h.HeaderLength = headerLength;
  h.ExtHeaderOffset = static_cast<UINT16>(extOffset);
  h.Revision = EFI_FVH_REVISION;
  h.BlockMap[0] = {static_cast<UINT32>(length / spec.blockSize), spec.blockSize};
  std::memcpy(out.data(), &h, sizeof(h));
  Put(out, sizeof(h), EFI_FV_BLOCK_MAP_ENTRY{0, 0});
  // Summed while Checksum is still 0 and after the terminator is in place. A sum of 0x1234 stores
  // 0xEDCC, bringing the 16-bit total to 0.
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + Get<uint16_t>(out, i));
  Put(out, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), static_cast<uint16_t>(-sum));
  std::copy(body.begin(), body.end(), out.begin() + headerLength);
  return out;
}

FvParseResult ParseFirmwareVolume(std::span<const uint8_t> fv) {
  auto fail = [](std::string m) { return FvParseResult{std::nullopt, std::move(m)}; };
  if (fv.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return fail("too short for a firmware volume header");
  const auto h = Get<EFI_FIRMWARE_VOLUME_HEADER>(fv, 0);
  if (h.Signature != EFI_FVH_SIGNATURE) return fail("no _FVH signature");
  // Together these bounds put HeaderLength within the given bytes, which the checksum loop below
  // relies on. Bytes beyond FvLength are accepted and ignored.
  if (h.FvLength > fv.size() || h.FvLength < h.HeaderLength)
    return fail(fmt::format("FvLength {:#x} does not fit the {:#x} bytes given", h.FvLength, fv.size()));
  // An odd length would make the last 16-bit read of the checksum loop cross the header's end.
  if (h.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || h.HeaderLength % 2 != 0)
    return fail(fmt::format("HeaderLength {:#x} is malformed", h.HeaderLength));
  uint16_t sum = 0;
  for (size_t i = 0; i < h.HeaderLength; i += 2) sum = static_cast<uint16_t>(sum + Get<uint16_t>(fv, i));
  if (sum != 0) return fail("volume header checksum does not sum to 0");
  if (!(h.FileSystemGuid == EFI_FIRMWARE_FILE_SYSTEM2_GUID || h.FileSystemGuid == EFI_FIRMWARE_FILE_SYSTEM3_GUID))
    return fail("volume does not hold an FFS2/FFS3 file system");
  const size_t length = h.FvLength;
  const bool polarity = (h.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;

  FvImageView view;
  view.attributes = h.Attributes;
  view.length = length;
  view.headerLength = h.HeaderLength;
  if (h.ExtHeaderOffset != 0) {
    if (h.ExtHeaderOffset < h.HeaderLength || h.ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > length)
      return fail(fmt::format("ExtHeaderOffset {:#x} lies outside the volume", h.ExtHeaderOffset));
    view.name = Get<EFI_FIRMWARE_VOLUME_EXT_HEADER>(fv, h.ExtHeaderOffset).FvName;
  }

  size_t at = h.HeaderLength;
  const uint8_t erased = polarity ? 0xFF : 0x00;
  while (true) {
    at = AlignUp(at, 8);
    // A tail too short for a file header ends the list without an error.
    if (at + sizeof(EFI_FFS_FILE_HEADER) > length) break;
    // Free space: a header that is still all erased bytes ends the file list.
    bool free = true;
    for (size_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER) && free; ++i) free = fv[at + i] == erased;
    if (free) break;
    const auto fh = Get<EFI_FFS_FILE_HEADER>(fv, at);
    size_t headerSize = sizeof(EFI_FFS_FILE_HEADER);
    size_t size = Size24(fh.Size);
    if (fh.Attributes & FFS_ATTRIB_LARGE_FILE) {
      if (at + sizeof(EFI_FFS_FILE_HEADER2) > length)
        return fail(fmt::format("large file header at {:#x} cut off", at));
      headerSize = sizeof(EFI_FFS_FILE_HEADER2);
      const uint64_t extended = Get<EFI_FFS_FILE_HEADER2>(fv, at).ExtendedSize;
      // An oversized value becomes length + 1, which the next check rejects; narrowing it directly
      // could wrap to a plausible size where size_t is 32 bits.
      size = extended > length ? length + 1 : static_cast<size_t>(extended);
    }
    // Keeps the header copy and data span inside the volume and, as size is at least headerSize,
    // moves the walk forward.
    if (size < headerSize || size > length - at)
      return fail(
          fmt::format("file {} at {:#x} claims {:#x} bytes, {:#x} remain", GuidText(fh.Name), at, size, length - at));
    std::vector<uint8_t> header(fv.begin() + static_cast<ptrdiff_t>(at),
                                fv.begin() + static_cast<ptrdiff_t>(at + headerSize));
    header[offsetof(EFI_FFS_FILE_HEADER, State)] = 0;
    header[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] = 0;
    if (Sum8(header) != 0)
      return fail(fmt::format("file {} at {:#x} has a bad header checksum", GuidText(fh.Name), at));
    // Undoes the inversion made when building, so 0xF8 reads as 0x07 and the tests below work for
    // either polarity.
    const EFI_FFS_FILE_STATE state = polarity ? static_cast<EFI_FFS_FILE_STATE>(~fh.State) : fh.State;
    const bool live = (state & EFI_FILE_DATA_VALID) && !(state & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID));
    // Deleted, unfinished and pad files are left out of the view, but their headers were still
    // checked because their size is needed to reach the next file.
    if (live && fh.Type != EFI_FV_FILETYPE_FFS_PAD) {
      FvFileView file{fh.Name, fh.Type, fh.Attributes, at, headerSize, size, {}};
      if (fh.Attributes & FFS_ATTRIB_CHECKSUM) {
        const uint8_t dataSum = Sum8(fv.subspan(at + headerSize, size - headerSize));
        if (static_cast<uint8_t>(dataSum + fh.IntegrityCheck.File) != 0)
          return fail(fmt::format("file {} has a bad data checksum", GuidText(fh.Name)));
      }
      // RAW data has no section structure, so its section list stays empty.
      if (fh.Type != EFI_FV_FILETYPE_RAW) {
        if (auto e = WalkSections(fv, at + headerSize, at + size, 0, &file.sections); !e.empty())
          return fail(fmt::format("file {}: {}", GuidText(fh.Name), e));
      }
      view.files.push_back(std::move(file));
    }
    at += size;
  }
  return FvParseResult{std::move(view), {}};
}

}  // namespace sim
