// The small helpers of common/ the drivers build on: the host pool the
// tests run them against, the intrusive list, the pool owner, unaligned
// fields, ProtocolOn and the memory-map copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/handle_services.h"
#include "common/host/host_pool.h"
#include "common/intrusive_list.h"
#include "common/pool_ptr.h"
#include "common/pool_services.h"
#include "common/unaligned.h"

namespace {

using common::host::HostPool;

TEST(HostPool, RefusesTheChosenAllocationsAndCountsWhatComesBack) {
  HostPool pool;
  const common::SharedContext context = pool.Context();
  void *a = common::PoolAlloc(context, 8);
  ASSERT_NE(a, nullptr);
  // The index counts from 0 over the pool's allocations so far: a was index 0, so b is 1 and the
  // call after it is refused.
  pool.FailAllocation(2);
  void *b = common::PoolAlloc(context, 8);
  EXPECT_NE(b, nullptr) << "index 1";
  EXPECT_EQ(common::PoolAlloc(context, 8), nullptr) << "index 2 is refused";
  void *c = common::PoolAlloc(context, 0);
  EXPECT_NE(c, nullptr) << "only index 2; a zero-size block is still a block";
  // Refused requests count as allocations too: a, b, the refused one and c make 4, of which 3 are
  // live.
  EXPECT_EQ(pool.Allocations(), 4u);
  EXPECT_EQ(pool.Live(), 3u);

  // Unlike FailAllocation, this counts from the present moment: the next two requests fail and the
  // third succeeds.
  pool.FailNext(2);
  EXPECT_EQ(common::PoolAlloc(context, 1), nullptr);
  EXPECT_EQ(common::PoolAlloc(context, 1), nullptr);
  void *d = common::PoolAlloc(context, 1);
  EXPECT_NE(d, nullptr);

  int notPool = 0;
  EXPECT_EQ(pool.Table()->FreePool(&notPool), EFI_INVALID_PARAMETER);
  common::PoolRelease(context, a);
  EXPECT_EQ(pool.Table()->FreePool(a), EFI_INVALID_PARAMETER) << "released twice";
  // The address of a local and the second release of a make two bad frees. Neither raises
  // Releases, which stays at the one good release.
  EXPECT_EQ(pool.BadFrees(), 2u);
  EXPECT_EQ(pool.Releases(), 1u);
  EXPECT_TRUE(pool.Holds(b));
  EXPECT_FALSE(pool.Holds(a));

  // b, c and d are still live here; Reset drops them and starts the allocation count again.
  pool.Reset();
  EXPECT_EQ(pool.Live(), 0u);
  EXPECT_EQ(pool.Allocations(), 0u);
  (void)c;
  (void)d;
}

TEST(HostPool, EachPoolHasATableOfItsOwn) {
  HostPool first;
  HostPool second;
  // AllocatePool and FreePool take no argument that names a pool, so two pools in one process can
  // be told apart only if their tables hold different functions.
  EXPECT_NE(first.Table()->AllocatePool, second.Table()->AllocatePool);
  second.FailAll();
  void *block = common::PoolAlloc(first.Context(), 4);
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(common::PoolAlloc(second.Context(), 4), nullptr);
  EXPECT_EQ(first.Live(), 1u);
  EXPECT_EQ(second.Live(), 0u);
  EXPECT_EQ(second.Table()->FreePool(block), EFI_INVALID_PARAMETER) << "a block of the other pool";
  EXPECT_EQ(first.Table()->FreePool(block), EFI_SUCCESS);
}

// The links live inside the element, so a Record has to stay at its address while it is on a list.
struct Record {
  Record *Forward;
  Record *Backward;
  int Id;
};

std::vector<int> Forwards(const common::IntrusiveList<Record> &list) {
  std::vector<int> ids;
  for (const Record *r = list.Head; r != nullptr; r = r->Forward) ids.push_back(r->Id);
  return ids;
}

std::vector<int> Backwards(const common::IntrusiveList<Record> &list) {
  std::vector<int> ids;
  // Walks from the tail but inserts at the front, so the result is in list order and can be
  // compared directly with Forwards. A Backward link left stale by Unlink shows up as a
  // difference.
  for (const Record *r = list.Tail; r != nullptr; r = r->Backward) ids.insert(ids.begin(), r->Id);
  return ids;
}

TEST(IntrusiveList, UnlinkAtEveryPositionKeepsBothDirectionsInStep) {
  struct Case {
    int unlink;
    std::vector<int> left;
  };
  // Head, middle and tail removal each fix up different pointers: the list's Head, two neighbours,
  // or the list's Tail.
  for (const Case &c : {Case{0, {1, 2}}, Case{1, {0, 2}}, Case{2, {0, 1}}}) {
    SCOPED_TRACE(c.unlink);
    Record records[3] = {{nullptr, nullptr, 0}, {nullptr, nullptr, 1}, {nullptr, nullptr, 2}};
    common::IntrusiveList<Record> list{};
    for (Record &r : records) list.Append(&r);
    ASSERT_EQ(Forwards(list), (std::vector<int>{0, 1, 2}));
    list.Unlink(&records[c.unlink]);
    EXPECT_EQ(list.Count, 2u);
    EXPECT_EQ(Forwards(list), c.left);
    EXPECT_EQ(Backwards(list), c.left);
    // A record appended after a removal is linked at the tail again.
    list.Append(&records[c.unlink]);
    EXPECT_EQ(list.Tail, &records[c.unlink]);
    EXPECT_EQ(list.Tail->Forward, nullptr);
    EXPECT_EQ(Backwards(list), Forwards(list));
  }
  // Removing the sole record must clear both ends at once, a case the three-record lists do not
  // reach.
  Record only{nullptr, nullptr, 7};
  common::IntrusiveList<Record> list{};
  list.Append(&only);
  list.Unlink(&only);
  EXPECT_EQ(list.Head, nullptr);
  EXPECT_EQ(list.Tail, nullptr);
  EXPECT_EQ(list.Count, 0u);
}

TEST(PoolPtr, ReleasesOnEveryWayOutUnlessHandedOn) {
  HostPool pool;
  const common::SharedContext context = pool.Context();
  { common::PoolPtr<UINT8> owner(context, static_cast<UINT8 *>(common::PoolAlloc(context, 16))); }
  EXPECT_EQ(pool.Live(), 0u);

  UINT8 *kept = nullptr;
  {
    common::PoolPtr<UINT8> owner(context, static_cast<UINT8 *>(common::PoolAlloc(context, 16)));
    // The cast to an rvalue reference does the work of std::move. The source must end up empty, or
    // both owners would release the same block.
    common::PoolPtr<UINT8> moved(static_cast<common::PoolPtr<UINT8> &&>(owner));
    EXPECT_FALSE(owner);
    // The 16-byte block is released and the 4-byte one taken over, which leaves one live block.
    moved.Reset(static_cast<UINT8 *>(common::PoolAlloc(context, 4)));
    EXPECT_EQ(pool.Live(), 1u) << "Reset releases what it held";
    // Release gives up ownership without freeing, so the block outlives the scope and the test has
    // to return it itself.
    kept = moved.Release();
  }
  EXPECT_EQ(pool.Live(), 1u);
  EXPECT_TRUE(pool.Holds(kept));
  common::PoolRelease(context, kept);
  EXPECT_EQ(pool.BadFrees(), 0u);
}

TEST(Unaligned, FieldsAtAnyOffsetReadAndWriteLittleEndian) {
  uint8_t bytes[16] = {};
  common::StoreUnaligned<UINT32>(bytes + 1, 0x11223344);
  common::StoreUnaligned<UINT16>(bytes + 7, 0xA1B2);
  EXPECT_EQ(bytes[1], 0x44);
  EXPECT_EQ(bytes[4], 0x11);
  EXPECT_EQ(bytes[7], 0xB2);
  EXPECT_EQ(common::LoadUnaligned<UINT32>(bytes + 1), 0x11223344u);
  EXPECT_EQ(common::LoadUnaligned<UINT16>(bytes + 7), 0xA1B2u);
  // Bytes 1 to 8 are 44 33 22 11 00 00 B2 A1. The 64-bit load spans both stored fields and the
  // untouched gap, so the later field lands in the top 16 bits.
  EXPECT_EQ(common::LoadUnaligned<UINT64>(bytes + 1), 0xA1B2000011223344ull);
}

// A memory map that gains entries while it is being read, as a real one
// does when the buffer for it is allocated.
struct FakeMap {
  UINTN entries = 4;
  UINTN growth = 2;
  // Larger than the structure, as UEFI permits, so code that steps by sizeof instead of the
  // reported size gives wrong results.
  UINTN descriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
  // Returned from the second call on, when the caller already has a buffer to give back.
  EFI_STATUS secondCall = EFI_SUCCESS;
  int calls = 0;
};
// Global because the GetMemoryMap signature has no room for a context pointer.
FakeMap gMap;

EFI_STATUS EFIAPI FakeGetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                                   UINT32 *version) {
  ++gMap.calls;
  *descriptorSize = gMap.descriptorSize;
  *version = 1;
  *key = 0x55;
  // The first call reports 4 entries; by the second there are 6, as if the allocation in between
  // had split the map.
  if (gMap.calls > 1) {
    gMap.entries += gMap.growth;
    if (EFI_ERROR(gMap.secondCall)) return gMap.secondCall;
  }
  const UINTN need = gMap.entries * gMap.descriptorSize;
  if (map == nullptr || *size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = need;
  return EFI_SUCCESS;
}

class CopyMemoryMapTest : public testing::Test {
 protected:
  void SetUp() override {
    gMap = FakeMap{};
    // A copy of the pool's table lets GetMemoryMap be replaced while AllocatePool and FreePool
    // still reach pool_.
    table_ = *pool_.Table();
    table_.GetMemoryMap = FakeGetMemoryMap;
    context_.BootServices = &table_;
  }
  HostPool pool_;
  EFI_BOOT_SERVICES table_{};
  common::SharedContext context_{};
};

TEST_F(CopyMemoryMapTest, SpareSlotsCoverEntriesAddedWhileReading) {
  common::MemoryMapCopy map{};
  // Four reported entries plus 2 spare slots hold the 6 entries of the second call. With 1 spare
  // slot, as below, 5 slots are too few.
  ASSERT_EQ(common::CopyMemoryMap(context_, 2, &map), EFI_SUCCESS);
  EXPECT_EQ(map.Size, 6 * gMap.descriptorSize);
  EXPECT_EQ(map.DescriptorSize, gMap.descriptorSize);
  EXPECT_EQ(map.Key, 0x55u);
  EXPECT_TRUE(pool_.Holds(map.Buffer));
  common::PoolRelease(context_, map.Buffer);

  gMap = FakeMap{};
  EXPECT_EQ(common::CopyMemoryMap(context_, 1, &map), EFI_BUFFER_TOO_SMALL);
  // map still carried the pointer released above, so a failing call must clear Buffer or the
  // caller could release it again.
  EXPECT_EQ(map.Buffer, nullptr);
  EXPECT_EQ(pool_.Live(), 0u);
}

TEST_F(CopyMemoryMapTest, FailuresLeaveNothingAllocated) {
  common::MemoryMapCopy map{};
  // A descriptor smaller than the structure cannot hold its fields, so the map is refused.
  gMap.descriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) - 8;
  EXPECT_EQ(common::CopyMemoryMap(context_, 8, &map), EFI_UNSUPPORTED);
  gMap = FakeMap{};
  gMap.secondCall = EFI_DEVICE_ERROR;
  EXPECT_EQ(common::CopyMemoryMap(context_, 8, &map), EFI_DEVICE_ERROR);
  gMap = FakeMap{};
  pool_.FailNext(1);
  EXPECT_EQ(common::CopyMemoryMap(context_, 8, &map), EFI_OUT_OF_RESOURCES);
  // Adding ~0 to an entry count wraps to one less than that count. Unchecked, the sum would pass
  // for a modest request instead of failing.
  EXPECT_EQ(common::CopyMemoryMap(context_, ~static_cast<UINTN>(0), &map), EFI_OUT_OF_RESOURCES)
      << "spare slots whose size overflows";
  EXPECT_EQ(map.Buffer, nullptr);
  EXPECT_EQ(pool_.Live(), 0u);
  EXPECT_EQ(pool_.BadFrees(), 0u);
}

constexpr EFI_GUID kWanted = MakeGuid("0B1D0F6E-5A2C-4D7B-9E31-6C8A2F4B1D07");
int gInterface = 0;
int gHandleProtocolCalls = 0;

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE, const EFI_GUID *guid, void **interface) {
  // Counted before the GUID check, so refused lookups are included in the total the test compares.
  ++gHandleProtocolCalls;
  if (!GuidEqual(*guid, kWanted)) return EFI_UNSUPPORTED;
  *interface = &gInterface;
  return EFI_SUCCESS;
}

TEST(ProtocolOn, TypedInterfaceOrNull) {
  EFI_BOOT_SERVICES table{};
  table.HandleProtocol = FakeHandleProtocol;
  common::SharedContext context{};
  int handle = 0;
  EXPECT_EQ(common::ProtocolOn<int>(context, &handle, kWanted), nullptr) << "no boot services";
  context.BootServices = &table;
  gHandleProtocolCalls = 0;
  EXPECT_EQ(common::ProtocolOn<int>(context, &handle, kWanted), &gInterface);
  // The EFI_UNSUPPORTED status turns into a null pointer; callers of ProtocolOn see no status.
  EXPECT_EQ(common::ProtocolOn<int>(context, &handle, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(common::ProtocolOn<int>(context, nullptr, kWanted), nullptr);
  EXPECT_EQ(gHandleProtocolCalls, 2) << "a NULL handle is not asked about";
}

}  // namespace
