/*
 * Serves a firmware volume held in memory through the UEFI firmware volume and firmware volume
 * block protocols, read-only. FromBytes parses the image, and the constructor copies it to
 * page-aligned memory and fills both protocol tables. Callers enter through the static functions
 * of FvThunks, which get from the protocol pointer back to the volume. File and section reads use
 * the offsets in the parsed view, while block reads walk the block map in the copied header. One
 * read-disabled flag governs both protocols, and Install publishes them together with a device
 * path that must outlive the handle.
 */
#include "sim/fv/firmware_volume.h"

#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

constexpr size_t kPage = 4096;

// Appends one device path node: type, subtype and a little-endian 16-bit length that counts the
// 4-byte header too. A 16-byte GUID body gives length 20, stored as 0x14 0x00.
void AppendNode(std::vector<uint8_t> &path, uint8_t type, uint8_t subType, std::span<const uint8_t> body) {
  const size_t length = 4 + body.size();
  path.push_back(type);
  path.push_back(subType);
  path.push_back(static_cast<uint8_t>(length));
  path.push_back(static_cast<uint8_t>(length >> 8));
  path.insert(path.end(), body.begin(), body.end());
}

// The span refers to g itself, so it must be used while g is alive.
std::span<const uint8_t> GuidBytes(const EFI_GUID &g) { return {reinterpret_cast<const uint8_t *>(&g), sizeof(g)}; }

// FFS data alignment (FFS_ATTRIB_DATA_ALIGNMENT and _2) as the power of two
// the FV2 file attributes report.
uint32_t AlignmentPower(EFI_FFS_FILE_ATTRIBUTES a) {
  // The three alignment bits select a power of two: index 3 means 2^9, or 512 bytes. With the
  // second attribute bit set the scale continues from 2^17, so index 3 there means 2^20, or 1 MB.
  static constexpr uint32_t kPowers[] = {0, 4, 7, 9, 10, 12, 15, 16};
  const uint32_t index = (a & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  return (a & FFS_ATTRIB_DATA_ALIGNMENT_2) ? 17 + index : kPowers[index];
}

}  // namespace

// Copies data into the caller's buffer with the FV2 buffer rules; the size
// out is the full size when the data fit, the caller's size when truncated.
static EFI_STATUS DeliverFv2(const FirmwareVolume::PoolAllocator &allocate, std::span<const uint8_t> data,
                             void **buffer, UINTN *bufferSize) {
  // A null *buffer asks for an allocation. Without an allocator this fails unless the data is
  // empty, in which case a null pointer with size 0 counts as success.
  if (*buffer == nullptr) {
    void *p = allocate ? allocate(data.size()) : nullptr;
    if (p == nullptr && !data.empty()) return EFI_OUT_OF_RESOURCES;
    if (!data.empty()) std::memcpy(p, data.data(), data.size());
    *buffer = p;
    *bufferSize = data.size();
    return EFI_SUCCESS;
  }
  if (*bufferSize < data.size()) {
    std::memcpy(*buffer, data.data(), *bufferSize);
    // This is a warning code, which EFI_ERROR does not flag; callers have to compare with
    // EFI_SUCCESS to notice the truncation.
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  std::memcpy(*buffer, data.data(), data.size());
  *bufferSize = data.size();
  return EFI_SUCCESS;
}

// The functions behind both protocol tables. They are static because UEFI calls them with only the
// protocol pointer, and each one that needs the volume recovers it with Of.
struct FvThunks {
  // The cast holds only while the protocol is the first member of its instance struct, so that
  // both share one address. The same goes for the block protocol below.
  static FirmwareVolume *Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL *p) {
    return reinterpret_cast<const FirmwareVolume::Fv2Instance *>(p)->owner;
  }
  static FirmwareVolume *Of(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *p) {
    return reinterpret_cast<const FirmwareVolume::FvbInstance *>(p)->owner;
  }

  // The first match wins if a name occurs twice. The pointer leads into the volume's parsed view
  // and lives as long as the volume.
  static const FvFileView *FindFile(FirmwareVolume *fv, const EFI_GUID &name) {
    for (const auto &f : fv->view_.files)
      if (f.name == name) return &f;
    return nullptr;
  }

  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *out) {
    if (This == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
    FirmwareVolume *fv = Of(This);
    // The FVB2 capability and status bits share their positions with the FV2
    // ones; sticky write, memory mapped and erase polarity have no FV2 meaning.
    EFI_FV_ATTRIBUTES a = fv->view_.attributes & 0x001FF0FFu;
    // Keeps the reported status in step with what ReadFile and ReadSection will do.
    if (fv->readDisabled_) a &= ~EFI_FV2_READ_STATUS;
    *out = a;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *a) {
    if (This == nullptr || a == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_ACCESS_DENIED;  // the volume's attributes are fixed (locked flash)
  }
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *name, void **buffer,
                                    UINTN *bufferSize, EFI_FV_FILETYPE *foundType,
                                    EFI_FV_FILE_ATTRIBUTES *fileAttributes, UINT32 *authenticationStatus) {
    if (This == nullptr || name == nullptr || bufferSize == nullptr || foundType == nullptr ||
        fileAttributes == nullptr || authenticationStatus == nullptr)
      return EFI_INVALID_PARAMETER;
    FirmwareVolume *fv = Of(This);
    const FvFileView *f = FindFile(fv, *name);
    if (f == nullptr) return EFI_NOT_FOUND;
    // Checked after the lookup, so an unknown name gives EFI_NOT_FOUND even while reads are
    // disabled. ReadSection keeps the same order.
    if (fv->readDisabled_) return EFI_ACCESS_DENIED;
    *foundType = f->type;
    EFI_FV_FILE_ATTRIBUTES attributes = AlignmentPower(f->attributes);
    if (f->attributes & FFS_ATTRIB_FIXED) attributes |= EFI_FV_FILE_ATTRIB_FIXED;
    if (fv->view_.attributes & EFI_FVB2_MEMORY_MAPPED) attributes |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
    *fileAttributes = attributes;
    *authenticationStatus = 0;
    // The offset counts from the start of the volume, and both size and offset of the file include
    // its header, which the caller does not get.
    std::span<const uint8_t> data(fv->memory_ + f->offset + f->headerSize, f->size - f->headerSize);
    // A null buffer argument asks for type, attributes and size only. It differs from a buffer
    // whose content is null, which makes DeliverFv2 allocate.
    if (buffer == nullptr) {
      *bufferSize = data.size();
      return EFI_SUCCESS;
    }
    return DeliverFv2(fv->allocate_, data, buffer, bufferSize);
  }
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *name,
                                       EFI_SECTION_TYPE type, UINTN instance, void **buffer, UINTN *bufferSize,
                                       UINT32 *authenticationStatus) {
    if (This == nullptr || name == nullptr || buffer == nullptr || bufferSize == nullptr ||
        authenticationStatus == nullptr)
      return EFI_INVALID_PARAMETER;
    FirmwareVolume *fv = Of(This);
    const FvFileView *f = FindFile(fv, *name);
    if (f == nullptr) return EFI_NOT_FOUND;
    if (fv->readDisabled_) return EFI_ACCESS_DENIED;
    // Counts matching sections only. For instance 1 of a type, the first match compares 0 with 1
    // and is passed over, and the second compares 1 with 1 and is delivered. With EFI_SECTION_ALL
    // the instance is simply the index in the list.
    UINTN seen = 0;
    for (const auto &s : f->sections) {
      if (type != EFI_SECTION_ALL && s.type != type) continue;
      if (seen++ != instance) continue;
      *authenticationStatus = 0;
      std::span<const uint8_t> data(fv->memory_ + s.offset + s.headerSize, s.size - s.headerSize);
      return DeliverFv2(fv->allocate_, data, buffer, bufferSize);
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32, EFI_FV_WRITE_POLICY,
                                     EFI_FV_WRITE_FILE_DATA *) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_WRITE_PROTECTED;
  }
  // Steps through the files one call at a time. All state between calls lives in the caller's key,
  // which must be zeroed before the first call, so several walks can run side by side.
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, void *key, EFI_FV_FILETYPE *fileType,
                                       EFI_GUID *nameGuid, EFI_FV_FILE_ATTRIBUTES *attributes, UINTN *size) {
    if (This == nullptr || key == nullptr || fileType == nullptr || nameGuid == nullptr || attributes == nullptr ||
        size == nullptr)
      return EFI_INVALID_PARAMETER;
    FirmwareVolume *fv = Of(This);
    if (fv->readDisabled_) return EFI_ACCESS_DENIED;
    // The key holds the index of the next file to look at.
    uint64_t next;
    // Copied by bytes because the key is an untyped caller buffer with no promised alignment.
    std::memcpy(&next, key, sizeof(next));
    const auto &files = fv->view_.files;
    for (; next < files.size(); ++next) {
      const FvFileView &f = files[next];
      // fileType is filter and result at once. A caller that wants all files must set it back to
      // EFI_FV_FILETYPE_ALL before each call, or the type just returned becomes the next filter.
      if (*fileType != EFI_FV_FILETYPE_ALL && f.type != *fileType) continue;
      *fileType = f.type;
      *nameGuid = f.name;
      EFI_FV_FILE_ATTRIBUTES a = AlignmentPower(f.attributes);
      if (f.attributes & FFS_ATTRIB_FIXED) a |= EFI_FV_FILE_ATTRIB_FIXED;
      if (fv->view_.attributes & EFI_FVB2_MEMORY_MAPPED) a |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
      *attributes = a;
      *size = f.size - f.headerSize;
      // The stored index points past the file returned, so the next call resumes after it.
      ++next;
      std::memcpy(key, &next, sizeof(next));
      return EFI_SUCCESS;
    }
    // Saves the end position as well, so further calls with this key keep answering EFI_NOT_FOUND.
    std::memcpy(key, &next, sizeof(next));
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, void *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const void *) {
    return EFI_UNSUPPORTED;
  }

  // ---- FVB
  static EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_FVB_ATTRIBUTES_2 *out) {
    if (This == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
    FirmwareVolume *fv = Of(This);
    *out = fv->view_.attributes & ~(fv->readDisabled_ ? EFI_FVB2_READ_STATUS : 0u);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_FVB_ATTRIBUTES_2 *a) {
    if (This == nullptr || a == nullptr) return EFI_INVALID_PARAMETER;
    FirmwareVolume *fv = Of(This);
    // Accepts a request only if it equals the volume's stored attributes; nothing is changed in
    // either case.
    return *a == fv->view_.attributes ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                              EFI_PHYSICAL_ADDRESS *address) {
    if (This == nullptr || address == nullptr) return EFI_INVALID_PARAMETER;
    FirmwareVolume *fv = Of(This);
    // An address is given only for volumes that declare themselves memory mapped. It is the
    // address of this object's copy, not of the bytes it was built from.
    if (!(fv->view_.attributes & EFI_FVB2_MEMORY_MAPPED)) return EFI_UNSUPPORTED;
    *address = fv->Base();
    return EFI_SUCCESS;
  }
  // Finds the block run holding lba: its block size, the blocks left in the
  // run from lba, and lba's byte offset in the volume.
  static bool Locate(FirmwareVolume *fv, EFI_LBA lba, UINTN *blockSize, UINTN *remaining, uint64_t *offset) {
    EFI_FV_BLOCK_MAP_ENTRY entry;
    uint64_t base = 0;
    EFI_LBA first = 0;
    // The header struct ends with the first block map entry, so the map begins one entry before
    // the end of the struct. headerLength bounds the walk even when no terminator follows.
    for (size_t at = sizeof(EFI_FIRMWARE_VOLUME_HEADER) - sizeof(EFI_FV_BLOCK_MAP_ENTRY);
         at + sizeof(entry) <= fv->view_.headerLength; at += sizeof(entry)) {
      std::memcpy(&entry, fv->memory_ + at, sizeof(entry));
      // An all-zero entry ends the map.
      if (entry.NumBlocks == 0 && entry.Length == 0) break;
      // With runs of 8 blocks of 0x1000 and 2 of 0x10000, LBA 9 is not in the first run, which
      // moves first to 8 and base to 0x8000. The second run then gives 1 block remaining and
      // offset 0x8000 + 1 * 0x10000 = 0x18000.
      if (lba < first + entry.NumBlocks) {
        *blockSize = entry.Length;
        *remaining = first + entry.NumBlocks - lba;
        *offset = base + (lba - first) * entry.Length;
        return true;
      }
      first += entry.NumBlocks;
      // Widened before multiplying, since the product of two 32-bit fields could overflow.
      base += uint64_t{entry.NumBlocks} * entry.Length;
    }
    return false;
  }
  static EFI_STATUS EFIAPI GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA lba, UINTN *blockSize,
                                        UINTN *numberOfBlocks) {
    if (This == nullptr || blockSize == nullptr || numberOfBlocks == nullptr) return EFI_INVALID_PARAMETER;
    uint64_t offset;
    // An LBA past the map is an invalid parameter here, while Read reports the same case as
    // EFI_BAD_BUFFER_SIZE.
    if (!Locate(Of(This), lba, blockSize, numberOfBlocks, &offset)) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA lba, UINTN offset,
                                UINTN *numBytes, UINT8 *buffer) {
    if (This == nullptr || numBytes == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    FirmwareVolume *fv = Of(This);
    if (fv->readDisabled_) return EFI_ACCESS_DENIED;
    UINTN blockSize, remaining;
    uint64_t base;
    if (!Locate(fv, lba, &blockSize, &remaining, &base)) return EFI_BAD_BUFFER_SIZE;
    // An offset at or past the block end must be turned away first, because the subtraction below
    // would wrap around.
    if (offset >= blockSize) {
      *numBytes = 0;
      return EFI_BAD_BUFFER_SIZE;
    }
    // A read stops at the end of its block.
    const UINTN available = blockSize - offset;
    // Reading 0x200 bytes at offset 0xF00 of a 0x1000 block copies 0x100, sets *numBytes to 0x100
    // and returns EFI_BAD_BUFFER_SIZE. That status can therefore come with valid data.
    const bool truncated = *numBytes > available;
    const UINTN count = truncated ? available : *numBytes;
    // The block map may describe more space than the volume holds, so the range is checked against
    // the real length before copying.
    if (base + offset + count > fv->length_) return EFI_BAD_BUFFER_SIZE;
    std::memcpy(buffer, fv->memory_ + base + offset, count);
    *numBytes = count;
    return truncated ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA, UINTN, UINTN *numBytes,
                                 UINT8 *) {
    if (This == nullptr || numBytes == nullptr) return EFI_INVALID_PARAMETER;
    *numBytes = 0;
    return EFI_ACCESS_DENIED;  // write-disabled flash
  }
  // The variable list of block ranges is never read, as the answer does not depend on it.
  static EFI_STATUS EFIAPI EraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_ACCESS_DENIED;
  }
};

// The allocation is rounded up to whole pages because aligned_alloc expects a multiple of the
// alignment: 5000 bytes become (5000 + 4095) / 4096 * 4096 = 8192. length_ keeps the exact size.
FirmwareVolume::FirmwareVolume(std::span<const uint8_t> bytes, FvImageView view, PoolAllocator allocate)
    : length_(bytes.size()), view_(std::move(view)), allocate_(std::move(allocate)) {
  // Page-aligned like flash or a volume PEI copied to memory, so the range
  // GetPhysicalAddress reports is a real, stable one.
  memory_ = static_cast<uint8_t *>(std::aligned_alloc(kPage, (length_ + kPage - 1) / kPage * kPage));
  // From here on the volume has its own copy, so the caller's bytes may go away after
  // construction.
  std::memcpy(memory_, bytes.data(), length_);
  fv2_.owner = this;
  fv2_.protocol.GetVolumeAttributes = &FvThunks::GetVolumeAttributes;
  fv2_.protocol.SetVolumeAttributes = &FvThunks::SetVolumeAttributes;
  fv2_.protocol.ReadFile = &FvThunks::ReadFile;
  fv2_.protocol.ReadSection = &FvThunks::ReadSection;
  fv2_.protocol.WriteFile = &FvThunks::WriteFile;
  fv2_.protocol.GetNextFile = &FvThunks::GetNextFile;
  // Must match the uint64_t index GetNextFile copies in and out of the key, since callers size
  // their key buffer by it.
  fv2_.protocol.KeySize = sizeof(uint64_t);
  fv2_.protocol.ParentHandle = nullptr;
  fv2_.protocol.GetInfo = &FvThunks::GetInfo;
  fv2_.protocol.SetInfo = &FvThunks::SetInfo;
  fvb_.owner = this;
  fvb_.protocol.GetAttributes = &FvThunks::GetAttributes;
  fvb_.protocol.SetAttributes = &FvThunks::SetAttributes;
  fvb_.protocol.GetPhysicalAddress = &FvThunks::GetPhysicalAddress;
  fvb_.protocol.GetBlockSize = &FvThunks::GetBlockSize;
  fvb_.protocol.Read = &FvThunks::Read;
  fvb_.protocol.Write = &FvThunks::Write;
  fvb_.protocol.EraseBlocks = &FvThunks::EraseBlocks;
  fvb_.protocol.ParentHandle = nullptr;
  // Comes after the allocation because a volume without a name puts its memory address into the
  // path.
  devicePath_ = VolumeDevicePath();
}

// The protocol tables and the device path go with the object, so nothing may use the installed
// handle's interfaces afterwards.
FirmwareVolume::~FirmwareVolume() { std::free(memory_); }

std::unique_ptr<FirmwareVolume> FirmwareVolume::Create(const FvSpec &spec, PoolAllocator allocate) {
  std::string error;
  auto bytes = BuildFirmwareVolume(spec);
  auto fv = FromBytes(bytes, std::move(allocate), &error);
  if (!fv) std::abort();  // the builder made a volume its own parser refuses: a bug here
  return fv;
}

// Returns null on a parse failure and passes the reason on if error is given.
std::unique_ptr<FirmwareVolume> FirmwareVolume::FromBytes(std::span<const uint8_t> bytes, PoolAllocator allocate,
                                                          std::string *error) {
  FvParseResult parsed = ParseFirmwareVolume(bytes);
  if (!parsed) {
    if (error) *error = parsed.error;
    return nullptr;
  }
  // The volume's own length decides how much is kept, so bytes after its end are dropped. It is
  // read before the view is moved into the new object.
  const size_t length = parsed.view->length;
  return std::unique_ptr<FirmwareVolume>(
      new FirmwareVolume(bytes.first(length), std::move(*parsed.view), std::move(allocate)));
}

EFI_FIRMWARE_VOLUME2_PROTOCOL *FirmwareVolume::Fv2() { return &fv2_.protocol; }
EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *FirmwareVolume::Fvb() { return &fvb_.protocol; }
EFI_PHYSICAL_ADDRESS FirmwareVolume::Base() const { return reinterpret_cast<uintptr_t>(memory_); }
uint64_t FirmwareVolume::Length() const { return length_; }
std::span<const uint8_t> FirmwareVolume::Bytes() const { return {memory_, length_}; }

// A named volume is identified by its GUID, one without a name by its memory range. The result is
// a complete path with end node.
std::vector<uint8_t> FirmwareVolume::VolumeDevicePath() const {
  std::vector<uint8_t> path;
  if (view_.name) {
    path = FwVolNode(*view_.name);
  } else {
    // The body is 4 bytes of memory type, 8 of start and 8 of end address, packed without padding,
    // hence the byte copies. The end is inclusive: 0x10000 bytes at 0x50000000 end at 0x5000FFFF.
    std::vector<uint8_t> body(20);
    const uint32_t type = EfiMemoryMappedIO;
    const uint64_t start = Base(), end = Base() + length_ - 1;
    std::memcpy(body.data(), &type, 4);
    std::memcpy(body.data() + 4, &start, 8);
    std::memcpy(body.data() + 12, &end, 8);
    AppendNode(path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, body);
  }
  auto end = EndOfPathNode();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

std::vector<uint8_t> FirmwareVolume::FileDevicePath(const EFI_GUID &file) const {
  std::vector<uint8_t> path = VolumeDevicePath();
  // Must equal the size of EndOfPathNode. A path with an end node in the middle would be read as
  // stopping before the file.
  path.resize(path.size() - 4);  // drop the end node
  auto node = FvFileNode(file);
  path.insert(path.end(), node.begin(), node.end());
  auto end = EndOfPathNode();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

// The hook receives pointers to members and to the buffer of devicePath_, so the volume must stay
// alive and devicePath_ unchanged while the handle is in use.
EFI_HANDLE FirmwareVolume::Install(const InstallHook &install) {
  handle_ = install({{&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &fv2_.protocol},
                     {&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &fvb_.protocol},
                     {&EFI_DEVICE_PATH_PROTOCOL_GUID, devicePath_.data()}});
  return handle_;
}

// Both protocols carry their own parent field, and the two are kept equal.
void FirmwareVolume::SetParentHandle(EFI_HANDLE parent) {
  fv2_.protocol.ParentHandle = parent;
  fvb_.protocol.ParentHandle = parent;
}

// Takes effect with the next protocol call, since the callbacks test the flag each time. Bytes()
// and the physical address are not affected.
void FirmwareVolume::SetReadDisabled(bool disabled) { readDisabled_ = disabled; }

std::vector<uint8_t> FwVolNode(const EFI_GUID &volume) {
  std::vector<uint8_t> node;
  AppendNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(volume));
  return node;
}

std::vector<uint8_t> FvFileNode(const EFI_GUID &file) {
  std::vector<uint8_t> node;
  AppendNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(file));
  return node;
}

// The last two bytes are the little-endian length, 4, as the node is only a header.
std::vector<uint8_t> EndOfPathNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

}  // namespace sim
