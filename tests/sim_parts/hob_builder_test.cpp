// HOB list builder: the list a DXE driver walks, checked the way a driver
// reads it (type, length, fields at their PI offsets).
#include <gtest/gtest.h>

#include <cstring>

#include "sim/hob/hob_builder.h"

namespace {

// Builds HOB lists in memory and reads them back as raw bytes, so both the layout and the walk are
// checked. The tests chain calls on a temporary builder, take the list that Build returns, and
// either pass its data and size to WalkHobs or read it directly at known offsets. A full walk
// yields the handoff HOB first and leaves out the end marker, so it counts one more than the HOBs
// added. The handoff also stores the end marker's absolute address, which ties the list's content
// to where its buffer lies.
constexpr EFI_GUID kGuidA = MakeGuid("4C19049F-4137-4DD3-9C10-8B97A83FFDFA");
constexpr EFI_GUID kFvName = MakeGuid("AAAAAAAA-0000-0000-0000-000000000001");
constexpr EFI_GUID kFileName = MakeGuid("BBBBBBBB-0000-0000-0000-000000000002");

template <typename T>
T At(const uint8_t *p, size_t offset) {
  // Copying avoids a cast to T, which would be undefined at a misaligned address. Nothing checks
  // the range, so the caller must keep offset plus sizeof(T) inside the list.
  T v;
  std::memcpy(&v, p + offset, sizeof(T));
  return v;
}

TEST(HobBuilder, ListStartsWithHandoffAndEndsWithEndOfList) {
  std::vector<uint8_t> data(5, 0x5A);
  sim::HobList list = sim::HobBuilder(BOOT_ON_FLASH_UPDATE)
                          .GuidHob(kGuidA, data)
                          .Fv(0xFF000000, 0x100000)
                          .Fv2(0xFF100000, 0x2000, kFvName, kFileName)
                          .Fv3(0xFF200000, 0x3000, 0x2, true, kFvName, kFileName)
                          .Capsule(0x12340000, 0x800)
                          .MemoryAllocation(kGuidA, 0x200000, 0x3000, EfiBootServicesData)
                          .Build();
  // HOBs hold 64-bit fields, so the buffer's start must be aligned; lengths in multiples of 8 then
  // keep each later HOB aligned too.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(list.Data()) % 8, 0u);
  auto hobs = sim::WalkHobs(list.Data(), list.Size());
  ASSERT_EQ(hobs.size(), 7u);
  const uint16_t types[] = {
      EFI_HOB_TYPE_HANDOFF,      EFI_HOB_TYPE_GUID_EXTENSION,   EFI_HOB_TYPE_FV, EFI_HOB_TYPE_FV2, EFI_HOB_TYPE_FV3,
      EFI_HOB_TYPE_UEFI_CAPSULE, EFI_HOB_TYPE_MEMORY_ALLOCATION};
  for (size_t i = 0; i < hobs.size(); ++i) {
    EXPECT_EQ(hobs[i].type, types[i]) << i;
    EXPECT_EQ(hobs[i].length % 8, 0u) << i;
  }

  const auto handoff = At<EFI_HOB_HANDOFF_INFO_TABLE>(hobs[0].start, 0);
  EXPECT_EQ(handoff.BootMode, BOOT_ON_FLASH_UPDATE);
  EXPECT_EQ(handoff.Version, 9u);
  // The stored address is that of the end HOB itself, not the byte after it: its 8-byte header is
  // the last thing in the list.
  const auto *end = reinterpret_cast<const uint8_t *>(handoff.EfiEndOfHobList);
  EXPECT_EQ(At<uint16_t>(end, 0), EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(end + 8, static_cast<const uint8_t *>(list.Data()) + list.Size());

  // GUID HOB: name at 8, data at 24, length padded from 29 to 32.
  EXPECT_EQ(hobs[1].length, 32);
  EXPECT_TRUE(At<EFI_GUID>(hobs[1].start, 8) == kGuidA);
  EXPECT_EQ(hobs[1].start[24], 0x5A);
  EXPECT_EQ(hobs[1].start[28], 0x5A);
  EXPECT_EQ(hobs[1].start[29], 0);

  EXPECT_EQ(At<EFI_HOB_FIRMWARE_VOLUME>(hobs[2].start, 0).Length, 0x100000u);
  const auto fv2 = At<EFI_HOB_FIRMWARE_VOLUME2>(hobs[3].start, 0);
  // Header 8, two 64-bit fields 16 and two GUIDs 32 make 56, already a multiple of 8, so no
  // padding is added.
  EXPECT_EQ(hobs[3].length, sizeof(EFI_HOB_FIRMWARE_VOLUME2));
  EXPECT_EQ(fv2.BaseAddress, 0xFF100000u);
  EXPECT_TRUE(fv2.FileName == kFileName);
  const auto fv3 = At<EFI_HOB_FIRMWARE_VOLUME3>(hobs[4].start, 0);
  EXPECT_EQ(fv3.ExtractedFv, TRUE);
  EXPECT_TRUE(fv3.FvName == kFvName);
  // Capsule: the address is the UINT64 at offset 8.
  EXPECT_EQ(At<uint64_t>(hobs[5].start, 8), 0x12340000u);
  const auto alloc = At<EFI_HOB_MEMORY_ALLOCATION>(hobs[6].start, 0);
  EXPECT_EQ(alloc.AllocDescriptor.MemoryType, EfiBootServicesData);
  EXPECT_EQ(alloc.AllocDescriptor.MemoryLength, 0x3000u);
}

TEST(HobBuilder, EmptyListIsHandoffAndEnd) {
  sim::HobList list = sim::HobBuilder().Build();
  EXPECT_EQ(list.Size(), sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 8);
  auto hobs = sim::WalkHobs(list.Data(), list.Size());
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(At<EFI_HOB_HANDOFF_INFO_TABLE>(hobs[0].start, 0).BootMode, BOOT_WITH_FULL_CONFIGURATION);
}

TEST(HobBuilder, AddressesSurviveAMove) {
  sim::HobList list = sim::HobBuilder().GuidHob(kGuidA, {}).Build();
  const void *before = list.Data();
  // The end address in the handoff is absolute, so a move has to hand over the same buffer;
  // copying the bytes elsewhere would leave it pointing into the old one.
  sim::HobList moved = std::move(list);
  EXPECT_EQ(moved.Data(), before);
  const auto handoff = At<EFI_HOB_HANDOFF_INFO_TABLE>(static_cast<const uint8_t *>(moved.Data()), 0);
  EXPECT_EQ(handoff.EfiEndOfHobList, reinterpret_cast<uintptr_t>(moved.Data()) + moved.Size() - 8);
}

TEST(HobBuilder, RawHobsAllowBrokenLists) {
  // A GUID HOB too short to hold its name: the builder writes what it is told.
  std::vector<uint8_t> shortBody(4, 0xEE);
  sim::HobList list = sim::HobBuilder().Raw(EFI_HOB_TYPE_GUID_EXTENSION, shortBody).Build();
  auto hobs = sim::WalkHobs(list.Data(), list.Size());
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[1].length, 16);  // 8 + 4, padded
  // HobLength is a 16-bit field, so 0x10000 data bytes plus the 24 before them cannot be
  // expressed; the builder throws instead of wrapping.
  EXPECT_THROW(sim::HobBuilder().GuidHob(kGuidA, std::vector<uint8_t>(0x10000)).Build(), std::length_error);
}

TEST(HobBuilder, WalkStopsAtAZeroLengthHob) {
  sim::HobList list = sim::HobBuilder().GuidHob(kGuidA, {}).Build();
  auto *bytes = static_cast<uint8_t *>(list.Data());
  const uint16_t zero = 0;
  // HobLength sits at offset 2, after the 16-bit type. A walk that added a zero length would never
  // advance, so it ends here and leaves this HOB out of the result.
  std::memcpy(bytes + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 2, &zero, 2);
  EXPECT_EQ(sim::WalkHobs(list.Data(), list.Size()).size(), 1u);
}

}  // namespace
