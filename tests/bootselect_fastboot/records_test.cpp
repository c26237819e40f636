// The records a boot leaves for the next one's fast boot: at ReadyToBoot,
// "LastBoot" names the first active option, "FastBootOption" the whole path
// to its target and "FastBootHddSerial" its legacy disk; a record that exists
// is counted up; a boot picked from the popup menu forgets it.
#include <numeric>

#include "bootselect/options/built_in_shell.h"
#include "decision_fixture.h"

namespace {

using namespace bootselect;
using namespace fastboot_test;

// Each test prepares the policy and the variables, signals ReadyToBoot and then compares the
// stored bytes. Variables are read after the boot, since they outlive it.
class RecordsTest : public DecisionTest {
 public:
  // As sequence entry 3 registers the notification, then the boot loop's
  // ReadyToBoot signal.
  void RecordAtReadyToBoot() {
    // The event handle goes straight into State(), where the notification finds it to close it.
    // Everything RecordLastBoot reads must be in place before this helper is called, as the signal
    // follows at once. A failed ASSERT here ends only the helper and not the test that called it.
    ASSERT_EQ(p_.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordLastBoot, nullptr,
                                               &EFI_EVENT_GROUP_READY_TO_BOOT, &State().FastBoot.RecordEvent),
              EFI_SUCCESS);
    p_.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    EXPECT_EQ(State().FastBoot.RecordEvent, nullptr) << "the notification closes its own event";
  }
  // "LastBoot" as a new record is made: the option, the flags, count 0.
  static Bytes NewLastBoot(uint16_t number, uint8_t flags, uint16_t checksum = 0) {
    // Numbers are little-endian: the option in bytes 0 and 1, the flags in byte 2, the checksum in
    // bytes 11 and 12. Option 3 with the checksum of "SATA disk 0" (836, or 0x0344) has 3 in byte
    // 0, 0x44 in byte 11 and 0x03 in byte 12. All other bytes must be zero in a new record, the
    // count in byte 7 included.
    Bytes b(LastBootRecordSize, 0);
    b[0] = static_cast<uint8_t>(number);
    b[1] = static_cast<uint8_t>(number >> 8);
    b[2] = flags;
    b[11] = static_cast<uint8_t>(checksum);
    b[12] = static_cast<uint8_t>(checksum >> 8);
    return b;
  }
  static uint16_t Checksum(const std::string &text) {
    // Added up in full width and cut to 16 bits at the end, which gives the same result as
    // wrapping after each character.
    return static_cast<uint16_t>(std::accumulate(text.begin(), text.end(), 0u,
                                                 [](unsigned sum, char c) { return sum + static_cast<uint8_t>(c); }));
  }
};

// Rows with a recordedPath expect LastBoot and FastBootOption to appear together. The others,
// targets that can't be expanded or aren't recorded at all, expect neither.
TEST_F(RecordsTest, UefiOptionGivesTheWholePathToItsTarget) {
  // Contains a zero byte, so that data cut at a terminator would be noticed. The record holds it
  // after its size: path, then 4 as a 32-bit number, then these four bytes.
  const Bytes optional = {0xAA, 0xBB, 0x00, 0xCC};
  const struct {
    const char *name;
    // Functions and not ready paths, because the disks' paths can be read only inside a boot with
    // its devices connected.
    std::function<Bytes(RecordsTest &)> optionPath;
    std::function<Bytes(RecordsTest &)> recordedPath;  // empty result: no record
  } cases[] = {
      {"short form expanded onto its partition",
       [](RecordsTest &t) {
         // The short form: just the hard-drive node and the file, without the controller and disk
         // in front. The record must hold the full path instead.
         return dp::Path({LastNode(t.Partition1()), dp::FilePath(u"\\EFI\\os\\loader.efi")});
       },
       [](RecordsTest &t) { return t.LoaderPath(); }},
      {"full path kept as it is", [](RecordsTest &t) { return t.LoaderPath(); },
       [](RecordsTest &t) { return t.LoaderPath(); }},
      {"bare USB stick gets its removable-media file", [](RecordsTest &t) { return t.UsbDiskPath(); },
       [](RecordsTest &t) {
         return dp::Append(dp::AsPath(t.UsbDiskPath()), dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI"));
       }},
      {"media vendor path kept as it is", [](RecordsTest &) { return dp::Copy(BuiltInShellPath()); },
       [](RecordsTest &) { return dp::Copy(BuiltInShellPath()); }},
      {"network boot",
       [](RecordsTest &) {
         return dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 6), MacNode()});
       },
       nullptr},
      {"CD-ROM boot",
       [](RecordsTest &) {
         Bytes cdrom(20, 0);
         return dp::Path(
             {dp::PciRoot(0), dp::Pci(0x17, 0), dp::Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, cdrom.data(), 20)});
       },
       nullptr},
      {"short form of an absent partition",
       [](RecordsTest &t) {
         Bytes node = LastNode(t.Partition1());
         // Byte 24 is where the signature starts: 4 bytes of node header, 4 of partition number, 8
         // of start and 8 of size come before it. The node stays well formed but matches no
         // partition.
         node[24] ^= 0xFF;  // another signature
         return dp::Path({node, dp::FilePath(u"\\EFI\\os\\loader.efi")});
       },
       nullptr},
      {"bare disk without a file system", [](RecordsTest &t) { return t.SataDiskPath(); }, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected;
    InMachineBoot([&] {
      UsePolicy();
      Store(1, LoadOption(LOAD_OPTION_ACTIVE, u"target", c.optionPath(*this), optional));
      StoreOrder({1});
      // Worked out before the signal and from the devices themselves, so the expectation doesn't
      // depend on what the recording did.
      if (c.recordedPath) expected = c.recordedPath(*this);
      RecordAtReadyToBoot();
    });
    if (!c.recordedPath) {
      EXPECT_EQ(Fast(LastBootVariableName), nullptr);
      EXPECT_EQ(Fast(FastBootOptionVariableName), nullptr);
    } else {
      ASSERT_NE(Fast(LastBootVariableName), nullptr);
      EXPECT_EQ(Fast(LastBootVariableName)->data, NewLastBoot(1, last_boot::FlagUefi));
      EXPECT_EQ(Fast(LastBootVariableName)->attributes, FastBootVariableAttributes);
      ASSERT_NE(Fast(FastBootOptionVariableName), nullptr);
      EXPECT_EQ(Fast(FastBootOptionVariableName)->data, UefiRecord(expected, optional));
      EXPECT_EQ(Fast(FastBootOptionVariableName)->attributes, FastBootVariableAttributes);
    }
    EXPECT_EQ(Fast(FastBootHddSerialVariableName), nullptr) << "a UEFI record has no disk serial";
    // A LastBoot left behind would only be counted up by the next row, and no new record would be
    // made to compare.
    p_.Variables().Remove(LastBootVariableName, FastBootVariableGuid);
    p_.Variables().Remove(FastBootOptionVariableName, FastBootVariableGuid);
    machine_.Reboot();
  }
}

TEST_F(RecordsTest, BareUsbStickWithoutItsRemovableMediaFileIsNotRecorded) {
  // The counterpart of the bare USB row above: the same stick and the same kind of option, only
  // without the file. The media is swapped after the fixture has installed its devices, hence the
  // reboot before the boot that is tested.
  for (auto &function : devices_.Functions()) {
    for (auto &usb : function.usbDevices) usb.media.backing = UsbStick(false);
  }
  machine_.Reboot();
  InMachineBoot([&] {
    UsePolicy();
    Store(1, LoadOption(LOAD_OPTION_ACTIVE, u"stick", UsbDiskPath()));
    StoreOrder({1});
    RecordAtReadyToBoot();
  });
  EXPECT_EQ(Fast(LastBootVariableName), nullptr);
  EXPECT_EQ(Fast(FastBootOptionVariableName), nullptr);
}

// Passing over an option and giving up are different things. In {7, 8, 2} the first is inactive
// and the second malformed, so the search goes on to 2. In {5, 2} nothing is stored under 5, and
// the search ends there although 2 is active.
TEST_F(RecordsTest, TheFirstActiveOptionIsRecorded) {
  const struct {
    const char *name;
    std::vector<uint16_t> order;
    std::optional<uint16_t> recorded;
  } cases[] = {
      {"inactive and unparsable options are passed over", {7, 8, 2}, 2},
      {"an option that cannot be read ends it", {5, 2}, std::nullopt},
      {"no active option", {7}, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    InMachineBoot([&] {
      UsePolicy();
      Store(7, LoadOption(0, u"inactive", LoaderPath()));
      // Six bytes: attributes 1, which is active, then a path list length of 0xFFFF with nothing
      // behind it.
      Store(8, Bytes{1, 0, 0, 0, 0xFF, 0xFF});  // active, a path list longer than the variable
      Store(2, LoadOption(LOAD_OPTION_ACTIVE, u"active", LoaderPath()));
      Bytes order;
      for (uint16_t n : c.order) Put16(order, n);
      p_.Variables().Preload(u"BootOrder", EFI_GLOBAL_VARIABLE, 0x7, order);
      RecordAtReadyToBoot();
    });
    if (c.recorded) {
      ASSERT_NE(Fast(LastBootVariableName), nullptr);
      EXPECT_EQ(Get16(Fast(LastBootVariableName)->data, 0), *c.recorded);
    } else {
      EXPECT_EQ(Fast(LastBootVariableName), nullptr);
    }
    p_.Variables().Remove(LastBootVariableName, FastBootVariableGuid);
    machine_.Reboot();
  }
}

// The legacy option's target is the BBS entry of the first priority.
TEST_F(RecordsTest, LegacyHardDiskRecordsPathChecksumAndSerial) {
  // Sixty characters of value 100. Only the first fifty may count, which gives 5000 and not 6000.
  const std::string longName(60, 'd');
  const struct {
    const char *name;
    // The lowest bootable priority wins, and the earlier entry wins a tie. If the winner isn't a
    // hard disk, nothing is recorded, even when a bootable disk comes second.
    std::vector<sim::components::BbsEntrySpec> entries;
    uint8_t storageMode;
    const char *recorded;  // the disk recorded; nullptr: nothing recorded
    uint16_t checksum;
    bool serial;
  } cases[] = {
      {"hard disk first",
       {{BBS_CDROM, "", "CD", 1}, {BBS_HARDDISK, kSataPort, "SATA disk 0", 0}},
       0,
       kSataPort,
       Checksum("SATA disk 0"),
       true},
      {"the first of equal priorities",
       {{BBS_HARDDISK, kSataPort, "first", 2}, {BBS_CDROM, "", "CD", 2}},
       1,
       kSataPort,
       Checksum("first"),
       true},
      {"the description counts up to 50 characters",
       {{BBS_HARDDISK, kSataPort, longName, 0}},
       0,
       kSataPort,
       Checksum(longName.substr(0, 50)),
       true},
      {"storage mode 2 keeps no serial",
       {{BBS_HARDDISK, kSataPort, "SATA disk 0", 0}},
       2,
       kSataPort,
       Checksum("SATA disk 0"),
       false},
      {"a USB disk has no ATA serial",
       {{BBS_HARDDISK, kUsbPort, "USB disk", 0}},
       0,
       kUsbPort,
       Checksum("USB disk"),
       false},
      {"an optical drive first",
       {{BBS_CDROM, "", "CD", 0}, {BBS_HARDDISK, kSataPort, "SATA disk 0", 1}},
       0,
       nullptr,
       0,
       false},
      {"entries not to boot from are passed over",
       {{BBS_HARDDISK, kSataPort, "never", BBS_DO_NOT_BOOT_FROM}, {BBS_FLOPPY, "", "floppy", 9}},
       0,
       nullptr,
       0,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // WithBios reboots the machine itself, so the new table is there for the boot below and the
    // loop needs no reboot at its end.
    WithBios(c.entries);
    policy_.StorageMode = c.storageMode;
    Bytes diskPath, serial;
    InMachineBoot([&] {
      UsePolicy();
      // The option asks for a hard disk in every row. The rows where a CD or a floppy leads and
      // nothing is recorded show that the table, and not this type, picks the target.
      Store(3, LoadOption(LOAD_OPTION_ACTIVE, u"legacy", dp::Path({BbsNode(BBS_HARDDISK)})));
      StoreOrder({3});
      // Looked up only when a disk is expected: the name is a null pointer in the other rows and
      // can't be turned into a string.
      if (c.recorded != nullptr) diskPath = DiskPath(c.recorded);
      serial = SerialBytesOf(kSataPort);
      RecordAtReadyToBoot();
    });
    if (c.recorded == nullptr) {
      EXPECT_EQ(Fast(LastBootVariableName), nullptr);
      EXPECT_EQ(Fast(FastBootOptionVariableName), nullptr);
    } else {
      ASSERT_NE(Fast(LastBootVariableName), nullptr);
      EXPECT_EQ(Fast(LastBootVariableName)->data, NewLastBoot(3, 0, c.checksum));
      ASSERT_NE(Fast(FastBootOptionVariableName), nullptr);
      // A legacy record is the disk's path alone, without the size and optional data that follow
      // the path in a UEFI record.
      EXPECT_EQ(Fast(FastBootOptionVariableName)->data, diskPath);
    }
    if (c.serial) {
      ASSERT_NE(Fast(FastBootHddSerialVariableName), nullptr);
      EXPECT_EQ(Fast(FastBootHddSerialVariableName)->data, serial);
      EXPECT_EQ(Fast(FastBootHddSerialVariableName)->attributes, FastBootVariableAttributes);
    } else {
      EXPECT_EQ(Fast(FastBootHddSerialVariableName), nullptr);
    }
    // All three must go, or the next row would count up the old record and could find a serial it
    // didn't write.
    for (const CHAR16 *name : {LastBootVariableName, FastBootOptionVariableName, FastBootHddSerialVariableName})
      p_.Variables().Remove(name, FastBootVariableGuid);
  }
}

TEST_F(RecordsTest, AnExistingRecordIsCountedUpUnderTheLastBootOption) {
  // Filled with distinct values so that any byte touched by mistake shows. Only two bytes may
  // change: the count goes from 5 to 6, and the option number from 1 to the policy's 9.
  Bytes existing(LastBootRecordSize, 0);
  existing[0] = 1;
  existing[2] = last_boot::FlagUefi;
  existing[7] = 5;                           // count
  existing[11] = 0x34, existing[12] = 0x12;  // kept as it is
  existing[30] = 0x77;
  PreloadFast(LastBootVariableName, existing);
  PreloadFast(FastBootOptionVariableName, Bytes{1, 2, 3});
  // Differs on purpose from option 1 in the boot order, to show which of the two numbers ends up
  // in the record.
  policy_.LastBootOption = 9;
  InMachineBoot([&] {
    UsePolicy();
    Store(1, LoadOption(LOAD_OPTION_ACTIVE, u"os", LoaderPath()));
    StoreOrder({1});
    RecordAtReadyToBoot();
    // The event is gone: a second ReadyToBoot counts nothing.
    p_.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  });
  Bytes expected = existing;
  expected[0] = 9;
  expected[7] = 6;
  ASSERT_NE(Fast(LastBootVariableName), nullptr);
  EXPECT_EQ(Fast(LastBootVariableName)->data, expected);
  EXPECT_EQ(Fast(FastBootOptionVariableName)->data, (Bytes{1, 2, 3})) << "the target is not recorded again";
}

// The popup value decides whether the record is forgotten or counted, and LastBootValid whether
// forgetting deletes it. A record that isn't valid stays, and its count stays at 1 as well.
TEST_F(RecordsTest, BootPickedFromThePopupMenuForgetsTheRecord) {
  const struct {
    const char *name;
    uint32_t popup;
    uint8_t valid;
    bool kept, counted;
  } cases[] = {
      {"picked, record valid: deleted", BbsPopupCalledValue, 1, false, false},
      {"picked, record not valid: left alone", BbsPopupCalledValue, 0, true, false},
      {"another popup value: counted", 0x55AA55AB, 1, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes existing(LastBootRecordSize, 0);
    existing[7] = 1;
    PreloadFast(LastBootVariableName, existing);
    PreloadFast(BbsPopupCalledVariableName, U32(c.popup));
    PreloadFast(LastBootFailedVariableName, U32(1));
    policy_.LastBootValid = c.valid;
    InMachineBoot([&] {
      UsePolicy();
      Store(1, LoadOption(LOAD_OPTION_ACTIVE, u"os", LoaderPath()));
      StoreOrder({1});
      // Set by hand as if a fast boot had been launched. A boot picked from the popup must clear
      // it, whether or not the record was valid.
      State().FastBoot.Launched = TRUE;
      RecordAtReadyToBoot();
      EXPECT_EQ(State().FastBoot.Launched, c.popup != BbsPopupCalledValue);
    });
    // An ASSERT, since the next check reads through the pointer.
    ASSERT_EQ(Fast(LastBootVariableName) != nullptr, c.kept);
    if (c.kept) {
      EXPECT_EQ(Fast(LastBootVariableName)->data[7], c.counted ? 2 : 1);
    }
    EXPECT_EQ(Fast(FastBootOptionVariableName), nullptr) << "no new record";
    // The failure mark follows the popup value alone: 0 in both popup rows, still 1 in the row
    // that merely counts.
    EXPECT_EQ(Fast(LastBootFailedVariableName)->data, U32(c.popup == BbsPopupCalledValue ? 0 : 1));
    machine_.Reboot();
  }
}

// Optional data past the cap would make a record the next boot refuses.
TEST_F(RecordsTest, OptionalDataPastTheCapIsNotRecorded) {
  // The cap itself and one byte more: exactly FastBootOptionalDataLimit bytes must still be
  // accepted.
  for (size_t size : {size_t{FastBootOptionalDataLimit}, size_t{FastBootOptionalDataLimit} + 1}) {
    SCOPED_TRACE(size);
    InMachineBoot([&] {
      UsePolicy();
      Bytes option = LoadOption(LOAD_OPTION_ACTIVE, u"os", LoaderPath(), Bytes(size, 0x5A));
      // Called directly and not through ReadyToBoot, because a notification has no way to hand its
      // status back to the test.
      EFI_STATUS status = RecordUefiBootDevice(option.data(), option.size());
      EXPECT_EQ(status, size > FastBootOptionalDataLimit ? EFI_UNSUPPORTED : EFI_SUCCESS);
    });
    // The store refuses a variable this large, so only the refusal shows.
    EXPECT_EQ(Fast(FastBootOptionVariableName), nullptr);
    machine_.Reboot();
  }
}

}  // namespace
