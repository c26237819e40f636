// Builds a PI HOB list in one 8-byte aligned buffer, as the PEI phase leaves
// it for DXE: the handoff HOB first, then the HOBs in the order added, then
// the end-of-list HOB. Every HOB length is a multiple of 8.
//
//   sim::HobList hobs = sim::HobBuilder(BOOT_ON_FLASH_UPDATE)
//                           .GuidHob(someGuid, payload)
//                           .Fv2(fvBase, fvLength, fvName, fileName)
//                           .Capsule(capsuleAddress, capsuleLength)
//                           .Build();
//   InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobs.Data());
//
// The HobList owns the buffer; its address does not change when the HobList
// is moved, so pointers into it (EfiEndOfHobList, a config table) stay valid.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "uefi/hob.h"

namespace sim {

// The longest HOB a 16-bit HobLength describes, kept a multiple of 8, and so
// the most data a GUID extension HOB carries.
inline constexpr size_t kMaxHobLength = 0xFFF8;
inline constexpr size_t kMaxGuidHobData = kMaxHobLength - sizeof(EFI_HOB_GUID_TYPE);

class HobList {
 public:
  HobList() = default;
  void *Data() { return storage_.get(); }
  const void *Data() const { return storage_.get(); }
  size_t Size() const { return size_; }
  std::span<const uint8_t> Bytes() const { return {reinterpret_cast<const uint8_t *>(storage_.get()), size_}; }

 private:
  friend class HobBuilder;
  std::unique_ptr<uint64_t[]> storage_;
  size_t size_ = 0;
};

class HobBuilder {
 public:
  explicit HobBuilder(EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION);

  HobBuilder &BootMode(EFI_BOOT_MODE mode);
  // Memory bounds reported in the handoff HOB.
  HobBuilder &HandoffMemory(EFI_PHYSICAL_ADDRESS bottom, EFI_PHYSICAL_ADDRESS top);
  // A GUID extension HOB: the data follows the 24-byte header; the length is
  // rounded up to 8 with zero padding (HobLength - 24 may exceed data.size()).
  HobBuilder &GuidHob(const EFI_GUID &name, std::span<const uint8_t> data);
  HobBuilder &Fv(EFI_PHYSICAL_ADDRESS base, uint64_t length);
  HobBuilder &Fv2(EFI_PHYSICAL_ADDRESS base, uint64_t length, const EFI_GUID &fvName, const EFI_GUID &fileName);
  HobBuilder &Fv3(EFI_PHYSICAL_ADDRESS base, uint64_t length, uint32_t authenticationStatus, bool extractedFv,
                  const EFI_GUID &fvName, const EFI_GUID &fileName);
  HobBuilder &Capsule(EFI_PHYSICAL_ADDRESS base, uint64_t length);
  HobBuilder &MemoryAllocation(const EFI_GUID &name, EFI_PHYSICAL_ADDRESS base, uint64_t length, EFI_MEMORY_TYPE type);
  HobBuilder &ResourceDescriptor(uint32_t resourceType, uint32_t attributes, EFI_PHYSICAL_ADDRESS start,
                                 uint64_t length, const EFI_GUID &owner = {});
  // Any HOB: header with the given type, then the body (padded to 8 bytes).
  // For HOB types this builder has no helper and for malformed lists.
  HobBuilder &Raw(uint16_t type, std::span<const uint8_t> body);

  HobList Build() const;

 private:
  struct Entry {
    uint16_t type;
    std::vector<uint8_t> body;  // bytes after the 8-byte generic header
  };
  EFI_BOOT_MODE bootMode_;
  EFI_PHYSICAL_ADDRESS memoryBottom_ = 0x00100000;
  EFI_PHYSICAL_ADDRESS memoryTop_ = 0x80000000;
  std::vector<Entry> entries_;
};

// A HOB as found by a walk of a list (host side, for tests).
struct HobView {
  uint16_t type;
  uint16_t length;
  const uint8_t *start;
};
// Walks from the first HOB to the end-of-list HOB (not included). Stops early
// at a HOB of length below 8 or not a multiple of 8, or past maxBytes.
std::vector<HobView> WalkHobs(const void *list, size_t maxBytes);

}  // namespace sim
