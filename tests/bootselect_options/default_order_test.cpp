// Protected options that outlive their device's absence, and the default
// order variables written for consumers outside the driver.
#include "bootselect/boot/legacy_device_order.h"
#include "placement_fixture.h"

namespace {

using namespace bootselect;
using namespace options_test;

// Tests here pair options whose device is missing with a machine that has either no stick or the
// one from AddStick. StoreAbsent writes the option variable alone, so a test must also call
// StoreOrder before the boot will list it.
class ProtectedOptionsTest : public PlacementTest {
 public:
  // A stored option on a USB stick nobody plugs in: port 5 has no device.
  void StoreAbsent(uint16_t number, std::u16string_view description) {
    // Three bytes are given and the other thirteen are zero. The signature belongs to no disk in
    // these tests, so the hard drive node cannot lead the option to a device either.
    static const uint8_t sig[16] = {9, 8, 7};
    Store(number, LoadOption(1, description,
                             dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0), nodes::Usb(5),
                                       nodes::HardDrive(1, 0x800, 0x10000, sig, 2, 2),
                                       dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")})));
  }
  void AddStick() {
    DiskFiles stick = {{Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", {1}}})}};
    // The stick is attached at 3 while StoreAbsent names USB port 5, so having a stick present
    // never makes an absent option find its device.
    devices_.AddXhci().AddMassStorage(3, {.backing = GptDisk(stick), .removable = true});
    devices_.Install();
  }
};

TEST_F(ProtectedOptionsTest, AProtectedOptionKeepsNumberAndPlaceForBootsWithoutItsDevice) {
  AddStick();
  InMachineBoot([&] { RunOptionSteps(); });  // Boot0001: the stick
  StoreAbsent(2, u"USB Entry for Windows To Go");
  StoreAbsent(3, u"Some Other Stick");
  // The absent protected option stands ahead of the present one. An option that was merely
  // appended again after the boot would give {1, 2}, so the expected {2, 1} proves its place as
  // well as its number.
  StoreOrder({2, 1, 3});
  // The first pass drops Boot0003. The next two show that saving and restoring the protected
  // option again leaves the list unchanged.
  for (int boot = 1; boot <= 3; ++boot) {
    SCOPED_TRACE(boot);
    p_.Reboot();
    InMachineBoot([&] { RunOptionSteps(); });
    EXPECT_EQ(StoredOrder(), (std::vector<uint16_t>{2, 1})) << "the unprotected absent option goes at once";
    ASSERT_NE(Stored(BootName(2)), nullptr);
    EXPECT_EQ(StoredNames().front(), u"USB Entry for Windows To Go");
  }
}

TEST_F(ProtectedOptionsTest, OnlyTheExactNamesAreProtected) {
  // The rejected rows differ from a protected name by letter case, by one trailing blank and by a
  // missing ending, so the comparison has to cover the whole string exactly.
  struct Case {
    const char16_t *description;
    bool kept;
  } cases[] = {
      {u"USB Entry for Windows To Go", true},   {u"USB Entry for Windows To Go Logo Test", true},
      {u"One Click Recovery PBA", true},        {u"usb entry for windows to go", false},
      {u"USB Entry for Windows To Go ", false}, {u"USB Entry for Windows", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(dp::Utf8(c.description));
    // Option and order are written afresh in each pass, because a rejected case has deleted
    // Boot0001 and emptied the order.
    StoreAbsent(1, c.description);
    StoreOrder({1});
    InMachineBoot([&] { RunOptionSteps(); });
    EXPECT_EQ(StoredOrder().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(Stored(BootName(1)) != nullptr, c.kept);
    p_.Reboot();
  }
}

TEST_F(ProtectedOptionsTest, AtMostThreeAreKeptInListOrder) {
  // Numbers and list order run in opposite directions on purpose. With {4, 3, 2, 1} the option
  // lost is 1, the last in the list, whereas a limit applied by number would have lost 4.
  for (uint16_t n : {4, 3, 2, 1}) StoreAbsent(n, u"One Click Recovery PBA");
  StoreOrder({4, 3, 2, 1});
  InMachineBoot([&] { RunOptionSteps(); });
  EXPECT_EQ(StoredOrder(), (std::vector<uint16_t>{4, 3, 2}));
  EXPECT_EQ(Stored(BootName(1)), nullptr);
}

TEST_F(ProtectedOptionsTest, APresentProtectedOptionIsPairedNotCopied) {
  InMachineBoot([&] {
    // The option has a device handle, so its protected name alone must not produce a copy. The
    // size is in bytes and includes the terminator: 27 characters and a NUL make 56.
    Add(1, 256, Kind::UsbDisk)->Description =
        static_cast<CHAR16 *>(PoolAllocCopy(sizeof(u"USB Entry for Windows To Go"), u"USB Entry for Windows To Go"));
    SaveProtectedAbsentOptions();
    EXPECT_EQ(gOptionsState.ProtectedCopies.Count, 0u);
  });
}

// Where a copy goes back: after the last option that BootOrder lists before
// it, a legacy group counted to its last member.
TEST_F(ProtectedOptionsTest, ACopyReturnsBehindItsPredecessorInBootOrder) {
  // Before the restore the list reads 1, 1, 1, 4 and the copy is number 3. With no predecessor, as
  // in {3, 1, 4}, it goes to the front. In {4, 1, 3} the nearest predecessor, 1, decides, so the
  // copy lands before 4 although 4 is listed earlier in BootOrder.
  struct Case {
    std::vector<uint16_t> bootOrder;
    std::vector<uint16_t> expected;  // numbers in list order after the restore
  } cases[] = {
      {{3, 1, 4}, {3, 1, 1, 1, 4}}, {{1, 3, 4}, {1, 1, 1, 3, 4}}, {{1, 4, 3}, {1, 1, 1, 4, 3}},
      {{4, 1, 3}, {1, 1, 1, 3, 4}}, {{1, 4}, {1, 1, 1, 4}},  // no longer listed: dropped
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bootOrder));
    p_.Variables().Preload(u"BootOrder", EFI_GLOBAL_VARIABLE, 0x7, Order({}));
    Bytes order;
    for (uint16_t n : c.bootOrder) Put16(order, n);
    p_.Variables().Preload(u"BootOrder", EFI_GLOBAL_VARIABLE, 0x7, order);
    InMachineBoot([&] {
      // The header and the two members added next share number 1 and priority 256. Together they
      // are the group that must not be split when the copy goes behind number 1.
      BootOption *header = Add(1, 256, Kind::None, Legacy{2});
      header->IsGroupHeader = TRUE;
      Add(1, 256, Kind::SataDisk, Legacy{2});
      Add(1, 256, Kind::UsbDisk, Legacy{2});
      Add(4, 1024, Kind::SataDisk);
      // The copy is put straight into the saved list, so the restore is tested without the saving
      // step.
      BootOption *copy = BootOptionNew(&gOptionsState.ProtectedCopies);
      copy->BootOptionNumber = 3;
      // The priority lies between 256 and 1024, yet {1, 4, 3} puts the copy behind 4. BootOrder
      // settles the position, not this value.
      copy->Priority = 768;
      RestoreProtectedOptions();
      EXPECT_EQ(Numbers(), c.expected);
      EXPECT_EQ(Options().Count, c.expected.size());
      // The saved list ends up empty both when the copy was put back and when it was dropped.
      EXPECT_EQ(gOptionsState.ProtectedCopies.Count, 0u);
      // The links hold both ways.
      std::vector<uint16_t> backwards;
      // Walking from the tail and inserting at the front gives list order again, so a wrong
      // Backward link or Tail shows up as a difference from the expected numbers.
      for (BootOption *o = Options().Tail; o != nullptr; o = o->Backward)
        backwards.insert(backwards.begin(), o->BootOptionNumber);
      EXPECT_EQ(backwards, c.expected);
    });
    p_.Reboot();
  }
}

class DefaultOrderTest : public PlacementTest {
 public:
  Bytes Variable(std::u16string_view name, const EFI_GUID &guid) {
    const sim::StoredVariable *v = p_.Variables().Find(name, guid);
    // A missing variable and an empty one both come back as no bytes. Tests that care about
    // absence ask Find directly.
    return v == nullptr ? Bytes{} : v->data;
  }
  // Calls with the same number form one legacy group, since they also share the priority and the
  // BBS type 2. The tag ranks the group and bbsIndex names the single device in it.
  BootOption *Legacy2(uint16_t number, uint32_t tag, uint16_t bbsIndex, bool active = true) {
    BootOption *option = Add(number, 256, Kind::SataDisk, Legacy{2});
    option->Tag = tag;
    option->BbsIndex = bbsIndex;
    if (!active) option->Attributes &= ~LOAD_OPTION_ACTIVE;
    return option;
  }
};

TEST_F(DefaultOrderTest, LegacyRecordsListEveryDeviceAsEnabledInIndexOrder) {
  InMachineBoot([&] {
    // Index 3 is added before index 1, and both are inactive. The record lists 1 before 3 with a
    // zero high byte for each, so neither list order nor the active flag affects it. Its length of
    // 6 counts itself and two indexes: 2 + 2 * 2.
    Legacy2(5, 0x00090007, 3, false);
    Legacy2(5, 0x00090007, 1, false);
    WriteDefaultOrderVariables();
  });
  EXPECT_EQ(Variable(u"DefaultLegacyDevOrder", DefaultLegacyDevOrderGuid),
            (Bytes{0x02, 0, 0, 0, 0x06, 0x00, 0x01, 0x00, 0x03, 0x00}));
  EXPECT_EQ(p_.Variables().Find(u"DefaultLegacyDevOrder", DefaultLegacyDevOrderGuid)->attributes, 0x7u);
  EXPECT_EQ(Variable(u"DefaultBootOrder", DefaultBootOrderGuid), Order({5})) << "one group, one number";
}

TEST_F(DefaultOrderTest, LegacyOrderMarksInactiveDevicesForTheLegacyBios) {
  InMachineBoot([&] {
    Legacy2(2, 0, 5);
    Legacy2(2, 0, 7, false);
    // An option without a BBS entry adds nothing to the buffer, which holds one record for type 2
    // alone.
    Add(3, 512, Kind::SataDisk);
    UINT8 *buffer = nullptr;
    UINTN size = 0;
    ASSERT_EQ(BuildLegacyDevOrder(&buffer, &size), EFI_SUCCESS);
    // Index 5 is active and is stored as 05 00. Index 7 is inactive and gets 0xFF in its high
    // byte, giving 07 FF.
    EXPECT_EQ(Bytes(buffer, buffer + size), (Bytes{0x02, 0, 0, 0, 0x06, 0x00, 0x05, 0x00, 0x07, 0xFF}));
    // BuildLegacyDevOrder hands over a pool buffer that the caller must release.
    PoolRelease(buffer);
  });
}

TEST_F(DefaultOrderTest, BootOrderListsVisibleOptionsByClassThenHiddenOnes) {
  InMachineBoot([&] {
    // Ascending tags decide the order here: 3 has 0x00000001, 1 has 0x00030002 and the group 4 has
    // 0x00090007. Option 2 would come second by its tag 0x00010000 but is hidden, so it goes last.
    Add(1, 256, Kind::SataDisk)->Tag = 0x00030002;
    BootOption *hidden = Add(2, 512, Kind::SataCd);
    hidden->Tag = 0x00010000;
    hidden->Attributes |= LOAD_OPTION_HIDDEN;
    Add(3, 768, Kind::UsbCd)->Tag = 0x00000001;
    Legacy2(4, 0x00090007, 2);
    Legacy2(4, 0x00090007, 1);
    WriteDefaultOrderVariables();
  });
  EXPECT_EQ(Variable(u"DefaultBootOrder", DefaultBootOrderGuid), Order({3, 1, 4, 2}));
}

TEST_F(DefaultOrderTest, VariablesGoWhenThereIsNothingToList) {
  p_.Variables().Preload(u"DefaultBootOrder", DefaultBootOrderGuid, 0x7, Order({1}));
  // Left over from an earlier state, this variable must be deleted rather than kept, because the
  // boot below has no legacy option to write into it.
  p_.Variables().Preload(u"DefaultLegacyDevOrder", DefaultLegacyDevOrderGuid, 0x7, Bytes(10, 1));
  InMachineBoot([&] {
    Add(1, 256, Kind::SataDisk)->Tag = 0x00030002;
    WriteDefaultOrderVariables();
  });
  EXPECT_EQ(Variable(u"DefaultBootOrder", DefaultBootOrderGuid), Order({1}));
  EXPECT_EQ(p_.Variables().Find(u"DefaultLegacyDevOrder", DefaultLegacyDevOrderGuid), nullptr) << "no legacy option";
  p_.Reboot();
  // This boot adds no option at all, so the boot order variable has to go as well.
  InMachineBoot([&] { WriteDefaultOrderVariables(); });
  EXPECT_EQ(p_.Variables().Find(u"DefaultBootOrder", DefaultBootOrderGuid), nullptr) << "an empty list";
}

}  // namespace
