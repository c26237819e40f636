// Boot#### and "BootOrder": the read with its validation, the stored format
// with firmware tags and nested group members, numbering of new options,
// the clean-up steps and the write-back.
#include "bootselect/options/load_option_format.h"
#include "options_fixture.h"

namespace {

using namespace bootselect;
using namespace options_test;

// The tag is the first four bytes of an option's optional data. Plain marks an option created by
// the firmware, Group a header whose nested members follow the tag.
constexpr uint32_t Plain = 0x4F420000;
constexpr uint32_t Group = 0x4F470000;

// Body offsets are 4 less than node offsets: the partition number is at 0, the signature at 20 to
// 35 and the two format bytes at 36 and 37. Start and size stay zero.
Bytes HdPath(uint32_t partition, std::u16string_view file) {
  uint8_t body[38] = {};
  std::memcpy(body, &partition, 4);
  body[36] = 2;  // GPT
  body[37] = 2;  // GUID signature
  for (int i = 0; i < 16; ++i) body[20 + i] = static_cast<uint8_t>(0xA0 + i);
  return dp::Path({dp::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, body, sizeof(body)), dp::FilePath(file)});
}

Bytes PciPath(uint8_t device) { return dp::Path({dp::PciRoot(0), dp::Pci(device, 0)}); }

class BootOptionVariablesTest : public OptionsTest {
 public:
  // Reads the stored options (step 47) and writes them back (step 75).
  void ReadAndWrite() {
    InBoot([&] {
      ClearBootLists();
      ReadBootOptions();
      WriteBootOptions();
    });
  }
};

TEST_F(BootOptionVariablesTest, ValidationDeletesMalformedOptionsAndKeepsSoundOnes) {
  Bytes file = dp::Path({dp::FilePath(u"\\EFI\\a.efi")});
  // Each path brings its own end node, so the list holds an end in its middle. Reading must go on
  // to the end of the list and not stop at the first one.
  Bytes two = PciPath(1);
  Append(two, dp::Path({dp::FilePath(u"\\b.efi")}));
  Bytes instanceEnd = PciPath(1);
  // The end node is the last 4 bytes: type, subtype and a 16-bit length. The subtype is therefore
  // 3 bytes from the end.
  instanceEnd[instanceEnd.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  Bytes unknownType = dp::Path({dp::Node(0x06, 1, "\0\0", 2)});
  Bytes zeroLength = PciPath(2);
  // Bytes 2 and 3 are the length of the first node. A walk that trusted a length of 0 would never
  // move on.
  zeroLength[2] = 0;
  zeroLength[3] = 0;
  Bytes shortLength = LoadOption(1, u"x", file);
  // Bytes 4 and 5 of an option, after the 4-byte attributes, are FilePathListLength. A value of 3
  // cannot hold even one 4-byte node header.
  shortLength[4] = 3;
  shortLength[5] = 0;
  Bytes noNul;
  // Put together by hand to leave out the terminator. Read as text, the description AB runs on
  // into the path as far as the NUL ending the file name. Only the 4-byte end node remains then,
  // less than the stated list length.
  Put32(noNul, 1);
  Put16(noNul, static_cast<uint16_t>(file.size()));
  Put16(noNul, u'A');
  Put16(noNul, u'B');
  Append(noNul, file);
  Bytes pastList = LoadOption(1, u"x", file);
  // No optional data follows the list here, so the added 2 bytes lie beyond the end of the
  // variable. Only the low byte is changed, which is enough for a path this short.
  pastList[4] = static_cast<uint8_t>(file.size() + 2);
  Bytes nodePastList = LoadOption(1, u"x", PciPath(3));
  nodePastList[4] = 10;  // the list ends inside the PCI node's successor

  struct Case {
    const char *what;
    Bytes option;
    bool kept;
  };
  const Case cases[] = {
      {"a plain option", LoadOption(1, u"Disk", file), true},
      {"two device paths filling the list exactly", LoadOption(1, u"Two", two), true},
      {"optional data after the list", LoadOption(1, u"Args", file, {1, 2, 3}), true},
      {"FilePathListLength 3", shortLength, false},
      {"no NUL before the file path list", noNul, false},
      {"end-instance instead of end-entire", LoadOption(1, u"x", instanceEnd), false},
      {"unknown node type", LoadOption(1, u"x", unknownType), false},
      {"node of length 0", LoadOption(1, u"x", zeroLength), false},
      {"list longer than the variable", pastList, false},
      {"path running past the list length", nodePastList, false},
      {"shorter than 8 bytes", Bytes{1, 0, 0, 0, 4, 0, 0}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    p_.Reboot();
    Store(1, c.option);
    StoreOrder({1});
    size_t records = 0;
    InBoot([&] {
      ClearBootLists();
      ReadBootOptions();
      // The count is taken before the records are removed. BootOptionRemove frees records without
      // touching variables, so whether Boot0001 still exists afterwards is the work of the read
      // alone.
      records = Options().Count;
      while (Options().Head != nullptr) BootOptionRemove(&Options(), Options().Head);
    });
    EXPECT_EQ(records, c.kept ? 1u : 0u);
    EXPECT_EQ(Stored(u"Boot0001") != nullptr, c.kept);
    // Takes away an option that was kept, so the next case starts without it.
    p_.Variables().Remove(u"Boot0001", EFI_GLOBAL_VARIABLE);
  }
}

TEST_F(BootOptionVariablesTest, ReadGivesStoredPositionsAndSkipsMissingVariables) {
  Store(3, LoadOption(1, u"Three", PciPath(3)));
  Store(1, LoadOption(0, u"One", PciPath(1), {9, 8}));
  // Number 7 has no variable and takes no position: option 3 gets 1 * 256 and option 1, third in
  // the order, gets 2 * 256 = 512.
  StoreOrder({3, 7, 1, 3});
  InBoot([&] {
    ClearBootLists();
    EXPECT_EQ(ReadBootOptions(), EFI_SUCCESS);
    auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]->BootOptionNumber, 3);
    EXPECT_EQ(records[0]->Priority, 256u);
    EXPECT_EQ(records[1]->BootOptionNumber, 1);
    EXPECT_EQ(records[1]->Priority, 512u);
    // Attributes of 0 mean the option is not active. It is read all the same, with its attributes
    // as stored.
    EXPECT_EQ(records[1]->Attributes, 0u);
    EXPECT_EQ(Text(records[1]->Description), u"One");
    EXPECT_EQ(records[1]->OptionalDataSize, 2u);
    EXPECT_FALSE(records[1]->FirmwareCreated);
    EXPECT_EQ(records[2]->BootOptionNumber, 3) << "a number listed twice gives two records";
  });
}

TEST_F(BootOptionVariablesTest, RoundTripsGiveTheSameBytes) {
  Bytes plain = LoadOption(1, u"Plain", PciPath(1));
  // The tag comes first and the real data after it. A write that lost the tag or added a second
  // one would change the bytes compared below.
  Bytes tagged = LoadOption(1, u"UEFI: USB", PciPath(2), Tag(Plain));
  Append(tagged, {0xAA, 0xBB});
  Bytes groupHeader =
      LoadOption(1, u"Hard Drive", dp::Path({dp::Node(BBS_DEVICE_PATH, BBS_BBS_DP, "\x02\0\0\0\0", 5)}), Tag(Group));
  Bytes memberA = LoadOption(1, u"Disk A", PciPath(4), Tag(Plain));
  Bytes memberB = LoadOption(1, u"Disk B", HdPath(1, u"\\x.efi"), Tag(Plain));
  Append(memberB, {7, 7, 7});
  // The order within the header's optional data is fixed: the tag, the nested members, then the
  // header's own data. The single byte at the end must not be taken for the start of another
  // member.
  Append(groupHeader, Nested(memberA));
  Append(groupHeader, Nested(memberB));
  Append(groupHeader, {0x55});  // the header's own optional data
  // The first four bytes read as 0x00620061, which is neither tag, so all six are the loader's own
  // data.
  Bytes untagged = LoadOption(1, u"OS loader", HdPath(2, u"\\EFI\\os\\boot.efi"), {'a', 0, 'b', 0, 0, 0});

  Store(1, plain);
  Store(2, groupHeader);
  Store(3, tagged);
  Store(4, untagged);
  StoreOrder({1, 2, 3, 4});
  std::vector<uint32_t> priorities;
  InBoot([&] {
    ClearBootLists();
    ReadBootOptions();
    for (auto *o : Records()) {
      // Members carry the number of their header, so this collects three records. Option 1 takes
      // 256, the header 512 and the members 768 and 1024.
      if (o->BootOptionNumber == 2) priorities.push_back(o->Priority);
    }
    auto records = Records();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_TRUE(records[1]->IsGroupHeader);
    EXPECT_TRUE(records[2]->FirmwareCreated);
    EXPECT_FALSE(records[2]->IsGroupHeader);
    EXPECT_EQ(Text(records[3]->Description), u"Disk B");
    EXPECT_EQ(records[3]->OptionalDataSize, 3u) << "the member's tag is not part of its data";
    EXPECT_EQ(records[1]->OptionalDataSize, 1u);
    WriteBootOptions();
  });
  EXPECT_EQ(priorities, (std::vector<uint32_t>{512, 768, 1024}));
  EXPECT_EQ(Stored(u"Boot0001")->data, plain);
  EXPECT_EQ(Stored(u"Boot0002")->data, groupHeader);
  EXPECT_EQ(Stored(u"Boot0003")->data, tagged);
  EXPECT_EQ(Stored(u"Boot0004")->data, untagged);
  EXPECT_EQ(Stored(u"Boot0001")->attributes, 0x7u);
  // Three records share number 2, yet it appears once in the order: members are stored inside
  // their header's variable and get no entry of their own.
  EXPECT_EQ(StoredOrder(), (std::vector<uint16_t>{1, 2, 3, 4}));
}

TEST_F(BootOptionVariablesTest, MalformedGroupMemberIsSkippedAndTheRestKept) {
  Bytes good = LoadOption(1, u"Good", PciPath(4), Tag(Plain));
  Bytes bad = LoadOption(1, u"Bad", PciPath(5), Tag(Plain));
  bad[4] = 3;  // FilePathListLength below a node header
  Bytes header = LoadOption(1, u"Group", PciPath(1), Tag(Group));
  // The malformed member is placed first, so the sound one is found only if reading goes on after
  // the rejection.
  Append(header, Nested(bad));
  Append(header, Nested(good));
  Store(1, header);
  StoreOrder({1});
  InBoot([&] {
    ClearBootLists();
    ReadBootOptions();
    auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0]->IsGroupHeader);
    EXPECT_EQ(Text(records[1]->Description), u"Good");
    // The skipped member's bytes count as consumed. They must not turn up as optional data of the
    // header.
    EXPECT_EQ(records[0]->OptionalDataSize, 0u);
  });
}

TEST_F(BootOptionVariablesTest, NewOptionsAreNumberedAfterTheHighestInUse) {
  struct Case {
    const char *what;
    std::vector<uint16_t> stored;
    std::vector<uint16_t> expected;  // numbers of the two new options
  };
  // The search starts after the highest number in use. 0xFFFF means unnumbered, so after 0xFFFE it
  // goes on at 0x0000 and passes over numbers in use: with 0xFFFE, 0 and 1 taken the next are 2
  // and 3. An empty list starts at 1.
  const Case cases[] = {
      {"options 1 and 4 stored", {1, 4}, {5, 6}},
      {"nothing stored", {}, {1, 2}},
      {"highest is 0xFFFD", {0xFFFD}, {0xFFFE, 0x0000}},
      {"highest is 0xFFFE", {0xFFFE, 0x0000, 0x0001}, {0x0002, 0x0003}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint16_t> got;
    InBoot([&] {
      ClearBootLists();
      // Steps of 256 leave gaps in which new options can be placed without moving the stored ones.
      UINT32 priority = 256;
      for (uint16_t number : c.stored) {
        BootOption *o = BootOptionNew(&Options());
        o->BootOptionNumber = number;
        o->Priority = priority;
        priority += 256;
        o->Tag = 1;
      }
      BootOption *first = BootOptionNew(&Options());
      BootOption *second = BootOptionNew(&Options());
      first->Tag = second->Tag = 1;
      NumberNewBootOptions();
      got = {first->BootOptionNumber, second->BootOptionNumber};
      if (!c.stored.empty()) {
        // The variable has already moved one step past the last stored option. For options 1 and 4
        // it is 768, so the last one has 512 and the new ones get 513 and 514.
        EXPECT_EQ(first->Priority, priority - 256 + 1) << "placed right after the last option of its class";
        EXPECT_EQ(second->Priority, priority - 256 + 2);
      }
      while (Options().Head != nullptr) BootOptionRemove(&Options(), Options().Head);
    });
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(BootOptionVariablesTest, NewOptionsTakeNumbersInTagOrder) {
  InBoot([&] {
    ClearBootLists();
    BootOption *stored = BootOptionNew(&Options());
    stored->BootOptionNumber = 1;
    stored->Priority = 256;
    stored->Tag = 2;
    // The record with the higher tag is created first, so numbering in list order would give it 2
    // and fail below.
    BootOption *late = BootOptionNew(&Options());
    late->Tag = 3;
    BootOption *early = BootOptionNew(&Options());
    early->Tag = 1;
    NumberNewBootOptions();
    EXPECT_EQ(early->BootOptionNumber, 2);
    // No stored option has a tag of 1 or less, so placement starts from 0 and gives 1. The option
    // with tag 3 follows the stored one at 256 and gets 257.
    EXPECT_EQ(early->Priority, 1u);
    EXPECT_EQ(late->BootOptionNumber, 3);
    EXPECT_EQ(late->Priority, 257u);
    // The list is left sorted by priority, 1, 256, 257, and no longer in order of creation.
    EXPECT_EQ(Options().Head, early);
  });
}

TEST_F(BootOptionVariablesTest, CleanUpStepsDeleteDevicelessOptionsAndEmptyGroups) {
  Store(1, LoadOption(1, u"gone", PciPath(1)));
  Store(2, LoadOption(1, u"group", PciPath(2), Tag(Group)));
  Store(3, LoadOption(1, u"group", PciPath(3), Tag(Group)));
  InBoot([&] {
    ClearBootLists();
    // The records are made by hand and not read, so that device handles and tags can be set
    // directly. This one keeps no device handle.
    BootOption *absent = BootOptionNew(&Options());
    absent->BootOptionNumber = 1;
    BootOption *present = BootOptionNew(&Options());
    // A handle that exists is enough here: it stands for the device being present.
    present->DeviceHandle = image_;
    present->Tag = 5;
    BootOption *emptyHeader = BootOptionNew(&Options());
    emptyHeader->IsGroupHeader = TRUE;
    emptyHeader->BootOptionNumber = 2;
    // No other record has tag 4, which makes this group empty. The header below shares tag 5 with
    // a present option and so has a member.
    emptyHeader->Tag = 4;
    BootOption *header = BootOptionNew(&Options());
    header->IsGroupHeader = TRUE;
    header->BootOptionNumber = 3;
    header->Tag = 5;
    DeleteOptionsWithoutDevice();
    EXPECT_EQ(Options().Count, 3u) << "group headers stay whatever their device";
    DeleteEmptyGroupHeaders();
    auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    // The member was created before its header but now follows it: the list has been put in tag
    // order, with the header ahead of its members.
    EXPECT_EQ(records[0], header);
    EXPECT_EQ(records[1], present);
  });
  EXPECT_EQ(Stored(u"Boot0001"), nullptr);
  EXPECT_EQ(Stored(u"Boot0002"), nullptr);
  EXPECT_NE(Stored(u"Boot0003"), nullptr);
}

TEST_F(BootOptionVariablesTest, WriteLeavesOutFailedAndUnstorableOptions) {
  Store(1, LoadOption(1, u"one", PciPath(1)));
  Store(2, LoadOption(1, u"two", PciPath(2)));
  Store(3, LoadOption(1, u"three", PciPath(3)));
  StoreOrder({1, 2, 3});
  // The fault hits only the write of Boot0002. Deletions and other variables return no status here
  // and go through as usual.
  p_.Variables().SetWriteFault([](const sim::VariableWrite &w) -> std::optional<EFI_STATUS> {
    if (w.name == u"Boot0002" && !w.deleted) return EFI_DEVICE_ERROR;
    return std::nullopt;
  });
  InBoot([&] {
    ClearBootLists();
    ReadBootOptions();
    // Without a path this option cannot be stored. Its priority of 100 puts it ahead of the read
    // options, which start at 256, so the write has to carry on after leaving it out.
    BootOption *pathless = BootOptionNew(&Options());
    pathless->BootOptionNumber = 9;
    pathless->Priority = 100;
    WriteBootOptions();
  });
  EXPECT_EQ(StoredOrder(), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(Stored(u"Boot0009"), nullptr);
}

TEST_F(BootOptionVariablesTest, EmptyListDeletesBootOrder) {
  // An order from earlier is in place, so its absence at the end shows that it was deleted and not
  // just never written.
  StoreOrder({1});
  InBoot([&] {
    ClearBootLists();
    WriteBootOptions();
  });
  EXPECT_EQ(Stored(u"BootOrder"), nullptr);
}

}  // namespace
