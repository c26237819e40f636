/*
 * Assembles a HOB list in two stages and can walk one back. The builder methods only record a type
 * and a body for each HOB, in call order; Build then measures them all, allocates a single buffer
 * and writes headers, bodies and padding. Since Build is const and copies the bodies, one builder
 * can produce several independent lists. WalkHobs reads such a list by stepping from one length
 * field to the next.
 */
#include "sim/hob/hob_builder.h"

#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

constexpr uint32_t kHandoffVersion = 0x0009;

// `T` must begin with the generic header. That header is dropped because Build writes its own,
// with the padded length.
template <typename T>
std::vector<uint8_t> BodyOf(const T &hob) {
  // The body is the record without its generic header.
  std::vector<uint8_t> body(sizeof(T) - sizeof(EFI_HOB_GENERIC_HEADER));
  std::memcpy(body.data(), reinterpret_cast<const uint8_t *>(&hob) + sizeof(EFI_HOB_GENERIC_HEADER), body.size());
  return body;
}

template <typename T>
void Append(std::vector<uint8_t> &body, const T &value) {
  const auto *p = reinterpret_cast<const uint8_t *>(&value);
  body.insert(body.end(), p, p + sizeof(T));
}

// Rounds up to a multiple of 8: 24 stays 24, 25 becomes 32.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

HobBuilder::HobBuilder(EFI_BOOT_MODE bootMode) : bootMode_(bootMode) {}

HobBuilder &HobBuilder::BootMode(EFI_BOOT_MODE mode) {
  bootMode_ = mode;
  return *this;
}

HobBuilder &HobBuilder::HandoffMemory(EFI_PHYSICAL_ADDRESS bottom, EFI_PHYSICAL_ADDRESS top) {
  memoryBottom_ = bottom;
  memoryTop_ = top;
  return *this;
}

// The name is the first part of the body. With 5 bytes of data the HOB takes 8 + 16 + 5 = 29
// bytes, which Build pads to 32.
HobBuilder &HobBuilder::GuidHob(const EFI_GUID &name, std::span<const uint8_t> data) {
  std::vector<uint8_t> body;
  Append(body, name);
  body.insert(body.end(), data.begin(), data.end());
  entries_.push_back({EFI_HOB_TYPE_GUID_EXTENSION, std::move(body)});
  return *this;
}

HobBuilder &HobBuilder::Fv(EFI_PHYSICAL_ADDRESS base, uint64_t length) {
  EFI_HOB_FIRMWARE_VOLUME hob{};
  hob.BaseAddress = base;
  hob.Length = length;
  entries_.push_back({EFI_HOB_TYPE_FV, BodyOf(hob)});
  return *this;
}

HobBuilder &HobBuilder::Fv2(EFI_PHYSICAL_ADDRESS base, uint64_t length, const EFI_GUID &fvName,
                            const EFI_GUID &fileName) {
  EFI_HOB_FIRMWARE_VOLUME2 hob{};
  hob.BaseAddress = base;
  hob.Length = length;
  hob.FvName = fvName;
  hob.FileName = fileName;
  entries_.push_back({EFI_HOB_TYPE_FV2, BodyOf(hob)});
  return *this;
}

HobBuilder &HobBuilder::Fv3(EFI_PHYSICAL_ADDRESS base, uint64_t length, uint32_t authenticationStatus, bool extractedFv,
                            const EFI_GUID &fvName, const EFI_GUID &fileName) {
  EFI_HOB_FIRMWARE_VOLUME3 hob{};
  hob.BaseAddress = base;
  hob.Length = length;
  hob.AuthenticationStatus = authenticationStatus;
  hob.ExtractedFv = extractedFv ? TRUE : FALSE;
  hob.FvName = fvName;
  hob.FileName = fileName;
  entries_.push_back({EFI_HOB_TYPE_FV3, BodyOf(hob)});
  return *this;
}

HobBuilder &HobBuilder::Capsule(EFI_PHYSICAL_ADDRESS base, uint64_t length) {
  EFI_HOB_UEFI_CAPSULE hob{};
  hob.BaseAddress = base;
  hob.Length = length;
  entries_.push_back({EFI_HOB_TYPE_UEFI_CAPSULE, BodyOf(hob)});
  return *this;
}

HobBuilder &HobBuilder::MemoryAllocation(const EFI_GUID &name, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                         EFI_MEMORY_TYPE type) {
  EFI_HOB_MEMORY_ALLOCATION hob{};
  hob.AllocDescriptor.Name = name;
  hob.AllocDescriptor.MemoryBaseAddress = base;
  hob.AllocDescriptor.MemoryLength = length;
  hob.AllocDescriptor.MemoryType = type;
  entries_.push_back({EFI_HOB_TYPE_MEMORY_ALLOCATION, BodyOf(hob)});
  return *this;
}

// Appended field by field, so the order of these calls is the layout. The body is 16 + 4 + 4 + 8 +
// 8 = 40 bytes, making a 48-byte HOB.
HobBuilder &HobBuilder::ResourceDescriptor(uint32_t resourceType, uint32_t attributes, EFI_PHYSICAL_ADDRESS start,
                                           uint64_t length, const EFI_GUID &owner) {
  // Owner, ResourceType, ResourceAttribute, PhysicalStart, ResourceLength.
  std::vector<uint8_t> body;
  Append(body, owner);
  Append(body, resourceType);
  Append(body, attributes);
  Append(body, start);
  Append(body, length);
  entries_.push_back({EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, std::move(body)});
  return *this;
}

// The type is not checked; an end-of-list type given here makes WalkHobs stop at that entry.
HobBuilder &HobBuilder::Raw(uint16_t type, std::span<const uint8_t> body) {
  entries_.push_back({type, {body.begin(), body.end()}});
  return *this;
}

HobList HobBuilder::Build() const {
  size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  for (const auto &e : entries_) {
    // Checked before anything is allocated, and on the padded length, so the narrowing to 16 bits
    // further down cannot lose bits: 65536 would otherwise be written as 0.
    const size_t length = Align8(sizeof(EFI_HOB_GENERIC_HEADER) + e.body.size());
    if (length > kMaxHobLength) throw std::length_error("HOB larger than a 16-bit HobLength can describe");
    total += length;
  }

  HobList list;
  // The division is exact because every part of `total` is a multiple of 8. The zeroed buffer also
  // supplies the padding after each body.
  list.storage_ = std::make_unique<uint64_t[]>(total / 8);  // zeroed, 8-byte aligned
  list.size_ = total;
  auto *base = reinterpret_cast<uint8_t *>(list.storage_.get());
  const auto address = [&](size_t offset) {
    return static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(base + offset));
  };

  // Room for the handoff HOB is left at the front. It is filled in last, since it needs the
  // address of the end HOB, known only after the others are placed.
  size_t offset = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const auto &e : entries_) {
    const size_t length = Align8(sizeof(EFI_HOB_GENERIC_HEADER) + e.body.size());
    EFI_HOB_GENERIC_HEADER header{e.type, static_cast<uint16_t>(length), 0};
    std::memcpy(base + offset, &header, sizeof(header));
    if (!e.body.empty()) std::memcpy(base + offset + sizeof(header), e.body.data(), e.body.size());
    offset += length;
  }
  const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(base + offset, &end, sizeof(end));

  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  handoff.Version = kHandoffVersion;
  handoff.BootMode = bootMode_;
  handoff.EfiMemoryTop = memoryTop_;
  handoff.EfiMemoryBottom = memoryBottom_;
  handoff.EfiFreeMemoryTop = memoryTop_;
  handoff.EfiFreeMemoryBottom = memoryBottom_;
  // `offset` has stopped at the end-of-list HOB, so this address points to that HOB and not past
  // it.
  handoff.EfiEndOfHobList = address(offset);
  std::memcpy(base, &handoff, sizeof(handoff));
  return list;
}

// The views point into the caller's memory, which must outlive them. A normal end and a malformed
// HOB both return what was gathered so far, so the result alone does not tell them apart.
std::vector<HobView> WalkHobs(const void *list, size_t maxBytes) {
  std::vector<HobView> out;
  const auto *p = static_cast<const uint8_t *>(list);
  size_t offset = 0;
  while (offset + sizeof(EFI_HOB_GENERIC_HEADER) <= maxBytes) {
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, p + offset, sizeof(h));
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // Without the minimum, a length of 0 would repeat the same HOB forever.
    if (h.HobLength < sizeof(h) || h.HobLength % 8 != 0 || offset + h.HobLength > maxBytes) break;
    out.push_back({h.HobType, h.HobLength, p + offset});
    offset += h.HobLength;
  }
  return out;
}

}  // namespace sim
