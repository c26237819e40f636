// The boot option list: its records, the stable merge sort and the two
// orderings the boot option steps rely on.
#include <algorithm>
#include <random>

#include "bootselect/options/load_option_format.h"
#include "options_fixture.h"

namespace {

using namespace bootselect;
using options_test::OptionsTest;

class BootOptionListTest : public OptionsTest {};

TEST_F(BootOptionListTest, NewRecordsCarryTheDefaultsAndAppendAtTheTail) {
  InBoot([&] {
    // A list of its own, apart from the shared one behind Options(), so the counts and links are
    // exactly those made here.
    BootOptionList list{};
    BootOption *a = BootOptionNew(&list);
    BootOption *b = BootOptionNew(&list);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(list.Count, 2u);
    EXPECT_EQ(list.Head, a);
    EXPECT_EQ(list.Tail, b);
    EXPECT_EQ(a->Forward, b);
    EXPECT_EQ(b->Backward, a);
    EXPECT_EQ(a->Attributes, LOAD_OPTION_ACTIVE);
    // The all-ones values mean not yet numbered, placed or classified. As unsigned keys they also
    // sort such records behind the others.
    EXPECT_EQ(a->BootOptionNumber, 0xFFFF);
    EXPECT_EQ(a->Priority, 0xFFFFFFFFu);
    EXPECT_EQ(a->Tag, 0xFFFFFFFFu);
    EXPECT_EQ(a->BbsIndex, 0xFFFF);
    EXPECT_EQ(a->FirmwareCreated, FALSE);
    // The head goes first while b still follows, then b as the sole record, so head and tail both
    // have to end up null.
    BootOptionRemove(&list, a);
    BootOptionRemove(&list, b);
    EXPECT_EQ(list.Count, 0u);
    EXPECT_EQ(list.Head, nullptr);
    EXPECT_EQ(list.Tail, nullptr);
  });
}

TEST_F(BootOptionListTest, RemovingTheMiddleRecordRelinksItsNeighbours) {
  InBoot([&] {
    BootOptionList list{};
    BootOption *a = BootOptionNew(&list);
    BootOption *b = BootOptionNew(&list);
    BootOption *c = BootOptionNew(&list);
    // The buffers come from the pool because removing the record frees them. The description takes
    // 4 bytes: one 16-bit character and its NUL.
    b->OptionalData = static_cast<UINT8 *>(PoolAlloc(4));
    b->OptionalDataSize = 4;
    b->Description = static_cast<CHAR16 *>(PoolAllocCopy(4, u"b"));
    b->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAlloc(4));
    // The addresses are noted beforehand because b must not be read once it has been removed.
    // Afterwards they are only looked up, not followed.
    const void *owned[] = {b, b->OptionalData, b->Description, b->FilePath};
    BootOptionRemove(&list, b);
    EXPECT_EQ(list.Count, 2u);
    EXPECT_EQ(a->Forward, c);
    EXPECT_EQ(c->Backward, a);
    // The record and everything it owns go back to the pool.
    for (const void *buffer : owned) EXPECT_FALSE(p_.Memory().IsPool(buffer));
  });
}

TEST_F(BootOptionListTest, FailedAllocationLinksNothing) {
  InBoot([&] {
    BootOptionList list{};
    EFI_BOOT_SERVICES *bs = p_.BootServices();
    auto saved = bs->AllocatePool;
    // The service table entry is replaced for two calls and put back before any check, so nothing
    // after them meets the failing allocator. The lambda captures nothing, as a plain function
    // pointer requires.
    bs->AllocatePool = [](EFI_MEMORY_TYPE, UINTN, void **) EFIAPI -> EFI_STATUS { return EFI_OUT_OF_RESOURCES; };
    BootOption *option = BootOptionNew(&list);
    BootDevice *device = BootDeviceNew(nullptr, 0xFFFF, nullptr);
    bs->AllocatePool = saved;
    EXPECT_EQ(option, nullptr);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(list.Count, 0u);
    EXPECT_EQ(list.Head, nullptr);
    // Device records go to the shared device list, so that one is checked beside the local option
    // list.
    EXPECT_EQ(Devices().Count, 0u);
  });
}

TEST_F(BootOptionListTest, DeleteRemovesTheVariableOnlyOfANumberedOption) {
  Store(5, options_test::LoadOption(1, u"five", options_test::dp::Path({})));
  InBoot([&] {
    // BootOptionDelete takes no list argument and works on the shared one, so that one has to
    // start empty.
    ClearBootLists();
    BootOption *unnumbered = BootOptionNew(&Options());
    BootOption *numbered = BootOptionNew(&Options());
    numbered->BootOptionNumber = 5;
    // Clears the log so that the writes counted below are those of the two deletions.
    p_.Variables().ClearWrites();
    BootOptionDelete(unnumbered);
    // The default number 0xFFFF means there is no variable. The log shows that not even a deletion
    // was attempted for it.
    EXPECT_TRUE(p_.Variables().Writes().empty());
    BootOptionDelete(numbered);
    ASSERT_EQ(p_.Variables().Writes().size(), 1u);
    EXPECT_EQ(p_.Variables().Writes()[0].name, u"Boot0005");
    EXPECT_TRUE(p_.Variables().Writes()[0].deleted);
    EXPECT_EQ(Options().Count, 0u);
  });
  EXPECT_EQ(Stored(u"Boot0005"), nullptr);
}

TEST_F(BootOptionListTest, LegacyOptionIsToldByItsFirstNodeOrItsBbsEntry) {
  InBoot([&] {
    BootOptionList list{};
    BootOption *option = BootOptionNew(&list);
    EXPECT_FALSE(IsLegacyOption(option));
    // A non-null address with no table behind it: the answer has to rest on the pointer being set,
    // not on what it points to.
    option->BbsEntry = reinterpret_cast<BBS_TABLE *>(0x1000);
    EXPECT_TRUE(IsLegacyOption(option));
    auto bbs = options_test::dp::Path({options_test::dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, "\x02\x00\x00\x00\x00", 5)});
    auto file = options_test::dp::Path({options_test::dp::FilePath(u"\\a.efi")});
    option->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(file.size(), file.data()));
    EXPECT_FALSE(IsLegacyOption(option)) << "a path decides over the BBS entry";
    // The record owns one path at a time, so the old one is released before the pointer is
    // replaced. The last one is freed with the record.
    PoolRelease(option->FilePath);
    option->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(bbs.size(), bbs.data()));
    EXPECT_TRUE(IsLegacyOption(option));
    BootOptionRemove(&list, option);
  });
}

TEST_F(BootOptionListTest, ComparisonsOrderByTheirKeys) {
  BootOption a{};
  BootOption b{};
  // Tag: the class rank in the high half decides before the class id.
  a.Tag = (1u << 16) | 2;
  // The tags are 0x10002 and 0x20001. The first is smaller although its low half is larger.
  b.Tag = (2u << 16) | 1;
  EXPECT_LT(CompareByTag(&a, &b), 0);
  // Same tag: the group header first, then the priority.
  b.Tag = a.Tag;
  a.Priority = 600;
  b.Priority = 500;
  b.IsGroupHeader = TRUE;
  EXPECT_GT(CompareByTag(&a, &b), 0);
  b.IsGroupHeader = FALSE;
  EXPECT_GT(CompareByTag(&a, &b), 0);
  b.Priority = 600;
  // With the same tag, priority and header flag the result is zero. A stable sort then keeps such
  // records in their earlier order.
  EXPECT_EQ(CompareByTag(&a, &b), 0);
  // Priority: then the number, then the header before a member.
  a.BootOptionNumber = 3;
  b.BootOptionNumber = 2;
  // Both priorities are 600 at this point, so the numbers 3 and 2 decide.
  EXPECT_GT(CompareByPriority(&a, &b), 0);
  b.BootOptionNumber = 3;
  b.IsGroupHeader = TRUE;
  EXPECT_GT(CompareByPriority(&a, &b), 0);
  // Swapping the arguments has to flip the sign, or the sort's result would depend on which run a
  // record came from.
  EXPECT_LT(CompareByPriority(&b, &a), 0);
  b.IsGroupHeader = FALSE;
  EXPECT_EQ(CompareByPriority(&a, &b), 0);
  // Unplaced and unclassified records come last.
  a.Priority = 0xFFFFFFFF;
  // The priority is compared as unsigned: taken as signed, 0xFFFFFFFF would be -1 and come before
  // 600.
  EXPECT_GT(CompareByPriority(&a, &b), 0);
}

// The sort against the standard library's stable sort, on lists of every
// length up to a few runs of each size, with many equal keys.
TEST_F(BootOptionListTest, SortIsStableAndOrdersLikeAStableSort) {
  InBoot([&] {
    // A fixed seed gives the same lists on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // The lengths cover the empty list, a single record and both sides of 2, 4, 8, 16 and 32,
    // where the number of merge passes changes and runs are left without a partner.
    for (size_t length = 0; length <= 37; ++length) {
      BootOptionList list{};
      std::vector<std::pair<UINT32, UINTN>> expected;
      for (size_t i = 0; i < length; ++i) {
        BootOption *option = BootOptionNew(&list);
        // There are five possible keys, so every list of six or more records has at least one tie
        // for stability to settle.
        option->Priority = random() % 5;
        option->FilePathLength = i;  // identity of the record
        expected.emplace_back(option->Priority, i);
      }
      // The comparison looks at the key alone. Comparing whole pairs would break ties by index and
      // hide what is being tested.
      std::stable_sort(expected.begin(), expected.end(), [](auto &x, auto &y) { return x.first < y.first; });
      BootOptionListSort(&list, CompareByPriority);
      ASSERT_EQ(list.Count, length);
      size_t index = 0;
      BootOption *previous = nullptr;
      for (BootOption *o = list.Head; o != nullptr; o = o->Forward, ++index) {
        // Ends the walk if relinking left a cycle or too many records, before expected is read out
        // of range.
        ASSERT_LT(index, expected.size());
        EXPECT_EQ(o->FilePathLength, expected[index].second) << "length " << length << " index " << index;
        // Merging can be done on the forward links alone, so the backward links and the tail need
        // checks of their own.
        EXPECT_EQ(o->Backward, previous);
        previous = o;
      }
      EXPECT_EQ(index, length);
      EXPECT_EQ(list.Tail, previous);
      while (list.Head != nullptr) BootOptionRemove(&list, list.Head);
    }
  });
}

}  // namespace
