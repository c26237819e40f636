// The legacy side of the option list: the placeholder prefix of options whose
// device is absent, the "LegacyDevOrder" records, the legacy boot through
// the compatibility module's BBS table, and "BootNext" naming a class.
#include "bootselect/boot/boot_loop.h"
#include "bootselect/boot/legacy_device_order.h"
#include "machine.h"
#include "sim/components/legacy_bios.h"
#include "uefi/protocol/legacy_bios.h"

namespace {

// BBS entries are packed: gtest would bind a reference to a misaligned field.
template <typename T>
T Packed(T value) {
  return value;
}

using namespace bootselect;
using namespace options_test;

// The body is five bytes: device type, status flags, and the null of an empty description.
// BBS_HARDDISK gives 02 00 00 00 00.
Bytes BbsNode(uint16_t type) {
  Bytes body;
  Put16(body, type);
  Put16(body, 0);
  body.push_back(0);
  return dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, body.data(), body.size());
}
Bytes BbsPath(uint16_t type) { return dp::Path({BbsNode(type)}); }

// Builds option records by hand, without reading variables or running discovery, so that each test
// sets exactly the group number, priority, device presence and index that a step looks at.
class LegacyListTest : public OptionsTest {
 public:
  // A record as step 47 would leave it, with a device when `present`.
  static BootOption *Add(uint16_t number, uint32_t priority, const Bytes &path, bool header = false,
                         bool present = true, uint16_t bbsIndex = NoBbsIndex,
                         uint32_t attributes = LOAD_OPTION_ACTIVE) {
    BootOption *o = BootOptionNew(&Options());
    // A header and its members carry the same number; that is what ties a group together.
    o->BootOptionNumber = number;
    o->Priority = priority;
    o->IsGroupHeader = header ? TRUE : FALSE;
    o->Attributes = attributes;
    o->BbsIndex = bbsIndex;
    // Any non-NULL handle stands for "its device was found".
    o->DeviceHandle = present && !header ? reinterpret_cast<EFI_HANDLE>(uintptr_t{0x1000}) : nullptr;
    o->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(path.size(), path.data()));
    o->FilePathLength = path.size();
    return o;
  }
  // Uses the record's own length, so a step that replaced the path but left FilePathLength stale
  // would fail the comparison.
  static Bytes PathOf(const BootOption *o) {
    auto *b = reinterpret_cast<const uint8_t *>(o->FilePath);
    return Bytes(b, b + o->FilePathLength);
  }
  // The prefix is a complete path of its own placed in front; the original bytes follow unchanged.
  static Bytes Prefixed(const Bytes &path) {
    Bytes b = dp::Path({dp::Vendor(HARDWARE_DEVICE_PATH, LegacyPlaceholderPrefixGuid)});
    Append(b, path);
    return b;
  }
  // The caller owns the buffer that BuildLegacyDevOrder returns, so it is copied and released
  // here. On failure the null buffer and zero size give empty bytes.
  static Bytes DevOrder() {
    UINT8 *buffer = nullptr;
    UINTN size = 0;
    EXPECT_EQ(BuildLegacyDevOrder(&buffer, &size), EFI_SUCCESS);
    Bytes out(buffer, buffer + size);
    PoolRelease(buffer);
    return out;
  }
};

TEST_F(LegacyListTest, DevOrderListsEachGroupsMembersWithInactiveOnesMarked) {
  InBoot([&] {
    PrepareBootOptionLists();
    Add(1, 100, BbsPath(BBS_HARDDISK), true);
    Add(1, 101, BbsPath(BBS_HARDDISK), false, true, 5);
    Add(1, 102, BbsPath(BBS_HARDDISK), false, true, 7, 0);
    // A record is a four-byte device type, a 16-bit Length that counts itself, and two bytes per
    // member. Two members give 2 + 2 * 2 = 6. The member with index 7 has no active attribute, so
    // its high byte is 0xFF. The header adds no entry.
    EXPECT_EQ(DevOrder(), (Bytes{0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x05, 0x00, 0x07, 0xFF}));

    // A second group, a UEFI option between, and a legacy option whose node
    // ends before its device type: a record per group, nothing else.
    Add(2, 200, dp::Path({dp::Pci(0x1F, 2)}));
    Add(3, 300, BbsPath(BBS_CDROM), false, true, 2);
    // One body byte is too short for the 16-bit device type, so the group's type cannot be read.
    Bytes shortNode = dp::Path({dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, "\x03", 1)});
    Add(4, 400, shortNode, false, true, 9);
    // Groups 2 and 4 leave no trace. Group 3 has one member, so its Length is 2 + 2 = 4.
    EXPECT_EQ(DevOrder(), (Bytes{0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x05, 0x00, 0x07, 0xFF,  //
                                 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x00}));
  });
}

// A group with more members than the 16-bit Length can count keeps those
// that fit, rather than writing a Length that wrapped.
TEST_F(LegacyListTest, DevOrderLengthNeverWraps) {
  InBoot([&] {
    PrepareBootOptionLists();
    Bytes path = BbsPath(BBS_HARDDISK);
    // Length can reach 0xFFFE, which is 2 + 2 * 32766, so 32766 members fit and this is four too
    // many. Counting all 32770 would give 65542, which wraps to 6.
    constexpr size_t kMembers = 32767 + 3;
    // The mask keeps each index below 128, so it fits in the low byte of its entry.
    for (size_t i = 0; i < kMembers; ++i) Add(1, static_cast<uint32_t>(i), path, false, true, i & 0x7F);
    Bytes order = DevOrder();
    // The six fixed bytes are the type and the Length; the buffer must shrink with the member
    // count, not just the Length field.
    ASSERT_EQ(order.size(), 6u + 2u * 32766u);
    EXPECT_EQ(order[4] | (order[5] << 8), 0xFFFE);
  });
}

TEST_F(LegacyListTest, WritesBothOrderVariablesOrDeletesThem) {
  const EFI_GUID setupGuid = SetupVariableGuid;
  // The attributes add up to 0x7, unlike the 0x3 expected of the old copy, so the test can tell
  // which variable takes its attributes from Setup.
  p_.Variables().Preload(u"Setup", setupGuid, 0x3 | EFI_VARIABLE_RUNTIME_ACCESS, Bytes(16, 0));
  InBoot([&] {
    PrepareBootOptionLists();
    // Priorities, not list order, decide the members' order.
    Add(1, 300, BbsPath(BBS_HARDDISK), false, true, 4);
    Add(1, 200, BbsPath(BBS_HARDDISK), false, true, 3);
    Add(1, 100, BbsPath(BBS_HARDDISK), true);
    WriteLegacyDevOrder();
  });
  const sim::StoredVariable *order = p_.Variables().Find(u"LegacyDevOrder", LegacyDevOrderGuid);
  const sim::StoredVariable *old = p_.Variables().Find(u"OldLegacyDevOrder", LegacyDevOrderGuid);
  ASSERT_NE(order, nullptr);
  ASSERT_NE(old, nullptr);
  // Index 3 has priority 200 and index 4 has 300, so 3 comes first although it was added later.
  EXPECT_EQ(order->data, (Bytes{0x02, 0, 0, 0, 0x06, 0, 0x03, 0, 0x04, 0}));
  EXPECT_EQ(order->attributes, 0x7u) << "the attributes of Setup";
  EXPECT_EQ(old->data, order->data);
  // The old copy holds the same data but lacks runtime access.
  EXPECT_EQ(old->attributes, 0x3u);

  machine_.Reboot();
  InBoot([&] {
    PrepareBootOptionLists();
    // With only a UEFI option there is no group to record, so the variables written by the first
    // boot have to go.
    Add(1, 100, dp::Path({dp::Pci(0x1F, 2)}));
    WriteLegacyDevOrder();
  });
  EXPECT_EQ(p_.Variables().Find(u"LegacyDevOrder", LegacyDevOrderGuid), nullptr);
  EXPECT_EQ(p_.Variables().Find(u"OldLegacyDevOrder", LegacyDevOrderGuid), nullptr);
}

// An absent member gets the prefix whatever the rest of its group looks like. A header gets it
// only when no member with its number has a device, which includes a header with no members at
// all.
TEST_F(LegacyListTest, PlaceholderPrefixGoesWhereNoDeviceOfTheGroupIsLeft) {
  struct Member {
    uint16_t number;
    bool header;
    bool present;
    bool prefixed;
  };
  const struct {
    const char *name;
    std::vector<Member> list;  // in priority order
  } cases[] = {
      {"all members absent", {{1, true, false, true}, {1, false, false, true}, {1, false, false, true}}},
      {"one member present", {{1, true, false, false}, {1, false, true, false}, {1, false, false, true}}},
      {"header without members, then a group",
       {{1, true, false, true}, {2, true, false, false}, {2, false, true, false}}},
      {"member of another group does not save the header", {{1, true, false, true}, {2, false, true, false}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    machine_.Reboot();
    InBoot([&] {
      PrepareBootOptionLists();
      std::vector<BootOption *> records;
      // Counts down while the list is added backwards: with three members the last gets 100 and
      // the first 98, so ascending priority restores the order of the case.
      uint32_t priority = 100;
      // Added in reverse so that only the step's sort puts them in order.
      for (auto m = c.list.rbegin(); m != c.list.rend(); ++m)
        records.insert(records.begin(), Add(m->number, priority--, BbsPath(BBS_HARDDISK), m->header, m->present));
      Bytes uefi = dp::Path({dp::Pci(0x1F, 2)});
      // Absent and sorted ahead of the others, so only its non-BBS path can keep the prefix away.
      BootOption *plain = Add(9, 1, uefi, false, false);
      AddLegacyPlaceholderPrefix();
      // The saved pointers keep record i matched to member i, however the step reorders the list.
      for (size_t i = 0; i < records.size(); ++i) {
        Bytes expected = BbsPath(BBS_HARDDISK);
        if (c.list[i].prefixed) expected = Prefixed(expected);
        EXPECT_EQ(PathOf(records[i]), expected) << "record " << i;
      }
      EXPECT_EQ(PathOf(plain), uefi) << "UEFI options are not the step's";

      // The next boot's step 49 gives discovery the paths back.
      StripLegacyPlaceholderPrefix();
      for (BootOption *r : records) EXPECT_EQ(PathOf(r), BbsPath(BBS_HARDDISK));
      while (Options().Head != nullptr) BootOptionRemove(&Options(), Options().Head);
    });
  }
}

TEST_F(LegacyListTest, StrippingClearsHiddenOnlyForWhatIsNoLongerLegacy) {
  InBoot([&] {
    PrepareBootOptionLists();
    Bytes uefi = dp::Path({dp::Pci(0x1F, 2)});
    // Both options start active and hidden; they differ only in what the prefix covers. Here a BBS
    // path appears, so the option is still legacy and stays hidden.
    BootOption *legacy =
        Add(1, 1, Prefixed(BbsPath(BBS_HARDDISK)), false, true, 0, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
    BootOption *other = Add(2, 2, Prefixed(uefi), false, true, 0, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
    // Nothing behind the prefix: removing it would leave no path at all.
    Bytes bare = dp::Path({dp::Vendor(HARDWARE_DEVICE_PATH, LegacyPlaceholderPrefixGuid)});
    BootOption *alone = Add(3, 3, bare);
    StripLegacyPlaceholderPrefix();
    EXPECT_EQ(PathOf(legacy), BbsPath(BBS_HARDDISK));
    EXPECT_EQ(legacy->Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
    EXPECT_EQ(PathOf(other), uefi);
    // Only the hidden bit is cleared; the active bit must survive.
    EXPECT_EQ(other->Attributes, LOAD_OPTION_ACTIVE);
    EXPECT_EQ(PathOf(alone), bare);
  });
}

// The legacy boot goes through the compatibility module's own table.
class LegacyBootTest : public LegacyListTest {
 public:
  // Call this before BootGroup: it sets the BBS table and then restarts the machine, so the next
  // boot sees the new entries.
  void WithBios(std::vector<sim::components::BbsEntrySpec> entries) {
    sim::components::LegacyBiosSpec spec;
    spec.entries = std::move(entries);
    // The model stays with the platform; a new table is the next boot's.
    if (bios_ == nullptr) bios_ = std::make_unique<sim::components::LegacyBios>(p_, spec);
    bios_->Configure(spec);
    machine_.Reboot();
  }
  // Returns how the boot ended. The status is written only if BootLegacyOption comes back; after a
  // legacy boot it keeps the caller's initial value, so tests check the end kind first. Option
  // number 3 is what BootCurrent should hold.
  sim::BootEnd BootGroup(uint16_t type, EFI_STATUS *status) {
    // Declared outside the lambda, which captures it by reference, so it lives for the whole boot.
    Bytes path = BbsPath(type);
    return machine_.RunBoot([&] {
      image_ = p_.CreateDriverImage(u"bootselect");
      BootSelectEntryPoint(image_, p_.SystemTable());
      *status = BootLegacyOption(dp::AsPath(path), 3);
    });
  }
  // Stays null until WithBios runs, which is how a test gets a platform without a legacy BIOS.
  std::unique_ptr<sim::components::LegacyBios> bios_;
};

TEST_F(LegacyBootTest, ChosenDiskTakesTheFirstBootPlace) {
  WithBios({{BBS_HARDDISK, "", "Disk A", 3}, {BBS_CDROM, "", "CD", 0}, {BBS_HARDDISK, "", "Disk B", 1}});
  EFI_STATUS status = EFI_SUCCESS;
  sim::BootEnd end = BootGroup(BBS_HARDDISK, &status);
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LegacyBoot) << end.haltReason;
  // The index is the position in the table. Disk B has priority 1 against 3 for Disk A, so the
  // lowest value wins among entries of the requested type; the CD's 0 does not count.
  EXPECT_EQ(end.bbsIndex, 2);
  EXPECT_EQ(end.bbsDescription, "Disk B");
  const auto &table = bios_->Entries();
  // Disk B and the CD swap priorities, 1 and 0, so no value appears twice. Disk A keeps 3.
  EXPECT_EQ(Packed(table[2].BootPriority), 0);
  EXPECT_EQ(Packed(table[1].BootPriority), 1) << "the former first entry takes the chosen one's place";
  EXPECT_EQ(Packed(table[0].BootPriority), 3);
  const sim::StoredVariable *current = Stored(u"BootCurrent");
  ASSERT_NE(current, nullptr);
  // The option number passed to BootLegacyOption, as a 16-bit little-endian value.
  EXPECT_EQ(current->data, (Bytes{3, 0}));
}

// Equal priorities: the earlier entry is the one chosen.
TEST_F(LegacyBootTest, FirstOfEqualPrioritiesWins) {
  WithBios({{BBS_CDROM, "", "CD", 0}, {BBS_HARDDISK, "", "Disk A", 2}, {BBS_HARDDISK, "", "Disk B", 2}});
  EFI_STATUS status = EFI_SUCCESS;
  sim::BootEnd end = BootGroup(BBS_HARDDISK, &status);
  ASSERT_EQ(end.kind, sim::BootEnd::Kind::LegacyBoot) << end.haltReason;
  EXPECT_EQ(end.bbsIndex, 1);
  // The disk that lost the tie keeps its priority.
  EXPECT_EQ(Packed(bios_->Entries()[2].BootPriority), 2);
}

// A missing type, entries marked as not bootable and an empty table all end alike: the call
// returns EFI_NOT_FOUND before it changes a priority or writes BootCurrent.
TEST_F(LegacyBootTest, NothingToBootLeavesTheTableAlone) {
  const struct {
    const char *name;
    std::vector<sim::components::BbsEntrySpec> entries;
    uint16_t type;
  } cases[] = {
      {"no entry of the type", {{BBS_CDROM, "", "CD", 0}, {BBS_FLOPPY, "", "Floppy", 1}}, BBS_HARDDISK},
      {"entries not to boot from",
       {{BBS_HARDDISK, "", "ignored", BBS_IGNORE_ENTRY}, {BBS_HARDDISK, "", "never", BBS_DO_NOT_BOOT_FROM}},
       BBS_HARDDISK},
      {"empty table", {}, BBS_HARDDISK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WithBios(c.entries);
    // Starts as success, so EFI_NOT_FOUND can only come from the call.
    EFI_STATUS status = EFI_SUCCESS;
    sim::BootEnd end = BootGroup(c.type, &status);
    EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned);
    EXPECT_EQ(status, EFI_NOT_FOUND);
    for (size_t i = 0; i < c.entries.size(); ++i)
      EXPECT_EQ(Packed(bios_->Entries()[i].BootPriority), c.entries[i].priority);
    EXPECT_EQ(Stored(u"BootCurrent"), nullptr) << "nothing was about to boot";
  }
}

TEST_F(LegacyBootTest, WithoutLegacyBiosTheLocateErrorIsReturned) {
  EFI_STATUS status = EFI_SUCCESS;
  // No WithBios call comes first, so the protocol lookup itself fails. Its error has the same
  // value as the one for an empty table.
  EXPECT_EQ(BootGroup(BBS_HARDDISK, &status).kind, sim::BootEnd::Kind::Returned);
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

}  // namespace
