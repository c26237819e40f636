// The checks a fast boot makes of the last boot device before it trusts the
// record: the first active option against the recorded path, the recorded
// file on its disk, the legacy disk's serial number; and the record itself,
// which carries no size and is refused when it does not hold together.
#include "bootselect/options/built_in_shell.h"
#include "decision_fixture.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

using namespace bootselect;
using namespace fastboot_test;

// The body is the parent port followed by interface number 0.
Bytes UsbNode(uint8_t port) {
  const uint8_t body[2] = {port, 0};
  return dp::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, body, sizeof(body));
}
// A hard-drive node for partition 1 with its own signature byte.
Bytes HardDrive(uint8_t signature) {
  // The body follows the UEFI hard-drive node without its four-byte header: the partition number
  // at 0, the 16-byte signature at 20 and the two format bytes at 36 and 37. Start and size stay
  // 0, so two of these nodes differ only in the signature byte.
  Bytes body(38, 0);
  body[0] = 1;
  body[20] = signature;
  body[36] = 2;  // GPT
  body[37] = 2;  // GUID signature
  return dp::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, body.data(), body.size());
}
// Joins the parts as they are and adds no end node, so the last part has to bring one, either as
// dp::End() or as a complete dp::Path.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) Append(b, p);
  return b;
}

TEST(FastBootPaths, CandidatesAndTheirMarks) {
  const Bytes file = dp::FilePath(u"\\EFI\\os\\loader.efi");
  const Bytes cdrom = dp::Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, Bytes(20, 0).data(), 20);
  const Bytes sata = dp::Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, Bytes(6, 0).data(), 6);
  // A partition or a USB node makes a path a candidate, while network, optical and legacy paths
  // are not. Once the partition is reached later nodes no longer matter, so a MAC node behind it
  // does no harm. The broken node gives its length as 2, less than its own four-byte header, and a
  // walk that trusted it would step into the middle of a node.
  const struct {
    const char *name;
    Bytes path;
    bool candidate, viaUsb, driveWithFile;
  } cases[] = {
      {"full path to a file", dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0), sata, HardDrive(1), file}), true, false,
       true},
      {"short form", dp::Path({HardDrive(1), file}), true, false, true},
      {"a partition alone", dp::Path({dp::PciRoot(0), HardDrive(1)}), true, false, false},
      {"behind USB", dp::Path({dp::PciRoot(0), UsbNode(3), HardDrive(1), file}), true, true, true},
      {"a bare USB disk", dp::Path({dp::PciRoot(0), UsbNode(3)}), true, true, false},
      {"network", dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 6), MacNode()}), false, false, false},
      {"optical", dp::Path({dp::PciRoot(0), sata, cdrom, file}), false, false, false},
      {"legacy", dp::Path({BbsNode(BBS_HARDDISK)}), false, false, false},
      {"the walk ends at the partition", dp::Path({HardDrive(1), MacNode()}), true, false, false},
      {"a broken node", Concat({dp::PciRoot(0), Bytes{1, 1, 2, 0}, dp::End()}), false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Both marks start as TRUE, so an expected FALSE shows that the function wrote the mark.
    FastBootPathMarks marks = {TRUE, TRUE};
    EXPECT_EQ(IsFastBootCandidatePath(dp::AsPath(c.path), &marks) == TRUE, c.candidate);
    if (c.candidate) {
      EXPECT_EQ(marks.ViaUsb == TRUE, c.viaUsb);
      EXPECT_EQ(marks.DriveWithFile == TRUE, c.driveWithFile);
    }
  }
  EXPECT_FALSE(IsFastBootCandidatePath(nullptr, nullptr));
}

TEST(FastBootPaths, OptionPathOccursWholeInTheRecordedOne) {
  const Bytes file = dp::FilePath(u"\\EFI\\os\\loader.efi");
  const Bytes prefix = Concat({dp::PciRoot(0), dp::Pci(0x17, 0)});
  // Signatures from 0x80 up never equal the 1 of the wanted partition. Each node thus has the type
  // of the option's first node but fails the comparison of its contents.
  auto nearMisses = [](int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) Append(b, HardDrive(static_cast<uint8_t>(0x80 + i)));
    return b;
  };
  // PCI nodes differ from the option's first node in type already, so even 80 of them must not use
  // up the search limit.
  auto pciNodes = [](int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) Append(b, dp::Pci(static_cast<uint8_t>(i), 0));
    return b;
  };
  const Bytes shortForm = dp::Path({HardDrive(1), file});
  const struct {
    const char *name;
    Bytes recorded;
    Bytes option;
    // The last cases fix the limit: after 49 near misses the fiftieth comparison finds the option,
    // while 50 near misses use up the search although the match comes right behind them.
    bool found;
  } cases[] = {
      {"a short form is the tail", Concat({prefix, shortForm}), shortForm, true},
      {"the same path", Concat({prefix, shortForm}), Concat({prefix, shortForm}), true},
      {"another file", Concat({prefix, shortForm}), dp::Path({HardDrive(1), dp::FilePath(u"\\other.efi")}), false},
      {"another partition", Concat({prefix, shortForm}), dp::Path({HardDrive(2), file}), false},
      {"longer than the recorded path", shortForm, Concat({prefix, shortForm}), false},
      {"49 near misses before it", Concat({nearMisses(49), shortForm}), shortForm, true},
      {"50 near misses before it", Concat({nearMisses(50), shortForm}), shortForm, false},
      {"nodes of another kind are no near misses", Concat({pciNodes(80), shortForm}), shortForm, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathOccursIn(dp::AsPath(c.recorded), dp::AsPath(c.option)) == TRUE, c.found);
  }
  EXPECT_FALSE(PathOccursIn(nullptr, dp::AsPath(shortForm)));
}

class ChecksTest : public DecisionTest {
 public:
  // The defaults for the UEFI cases. Tests change policy_ before they call UsePolicy, which puts
  // the policy in force for that boot.
  ChecksTest() {
    policy_.LastBootWasUefi = 1;
    policy_.CheckBootOrder = 1;
  }
};

TEST_F(ChecksTest, FirstActiveOptionMustBeTheLastBootOrBootItsTarget) {
  const struct {
    const char *name;
    uint8_t checkBootOrder;
    std::vector<uint16_t> order;  // empty: no "BootOrder"
    EFI_STATUS status;
    // The number expected in the policy afterwards. It changes only when an option with another
    // number turns out to boot the recorded target.
    uint16_t lastBootOption;
  } cases[] = {
      {"not asked for", 0, {}, EFI_SUCCESS, 1},
      {"the option booted last", 1, {1, 4}, EFI_SUCCESS, 1},
      {"renumbered, its short form the tail of the record", 1, {4, 1}, EFI_SUCCESS, 4},
      {"renumbered, the same full path", 1, {5, 1}, EFI_SUCCESS, 5},
      {"inactive options are passed over", 1, {7, 4}, EFI_SUCCESS, 4},
      {"another target first", 1, {6, 1}, EFI_UNSUPPORTED, 1},
      {"no BootOrder", 1, {}, EFI_NOT_FOUND, 1},
      {"an option that cannot be read", 1, {9, 1}, EFI_NOT_FOUND, 1},
      {"no active option", 1, {7}, EFI_UNSUPPORTED, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    policy_.CheckBootOrder = c.checkBootOrder;
    policy_.LastBootOption = 1;
    // Variables outlast the reboot, so the order of the previous case would otherwise still be
    // there for the cases that need none.
    p_.Variables().Remove(u"BootOrder", EFI_GLOBAL_VARIABLE);
    InMachineBoot([&] {
      record_ = UefiRecord(LoaderPath());
      // Options 1, 5 and 7 hold the recorded path in full, 4 holds its short form and 6 leads to
      // another partition. Option 9 is never stored, which makes it the one that cannot be read.
      Store(1, LoadOption(LOAD_OPTION_ACTIVE, u"os", LoaderPath()));
      Store(4, LoadOption(LOAD_OPTION_ACTIVE, u"short",
                          dp::Path({LastNode(Partition1()), dp::FilePath(u"\\EFI\\os\\loader.efi")})));
      Store(5, LoadOption(LOAD_OPTION_ACTIVE, u"full", LoaderPath()));
      Store(6, LoadOption(LOAD_OPTION_ACTIVE, u"fallback",
                          dp::Append(dp::AsPath(Partition2()), dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI"))));
      // The path matches the record but the active attribute is not set. With order {7} alone no
      // option is left to compare, and the check fails.
      Store(7, LoadOption(0, u"inactive", LoaderPath()));
      if (!c.order.empty()) {
        Bytes order;
        for (uint16_t n : c.order) Put16(order, n);
        p_.Variables().Preload(u"BootOrder", EFI_GLOBAL_VARIABLE, 0x7, order);
      }
      FastBootPolicy *policy = UsePolicy();
      // With order {4, 1} the number 4 is not the recorded 1, but its path occurs in the record,
      // so the check succeeds and LastBootOption becomes 4. With {6, 1} the first active option
      // decides: 6 leads elsewhere, and 1 is not consulted.
      EXPECT_EQ(CheckFirstBootOption(), c.status);
      // EXPECT_EQ takes its arguments by reference, which a field of a packed structure does not
      // allow, hence the local copy.
      const UINT16 lastBootOption = policy->LastBootOption;
      EXPECT_EQ(lastBootOption, c.lastBootOption);
    });
    machine_.Reboot();
  }
}

TEST_F(ChecksTest, UefiLastBootDeviceMustHoldTheRecordedFile) {
  const struct {
    const char *name;
    // A function instead of a value, because the machine's paths can only be asked for inside the
    // boot that uses them.
    std::function<Bytes(ChecksTest &)> recorded;
    // A path that names no file gives EFI_DEVICE_ERROR, which sets it apart from a file or disk
    // that was looked for and not found.
    EFI_STATUS status;
  } cases[] = {
      {"the loader on its partition", [](ChecksTest &t) { return t.LoaderPath(); }, EFI_SUCCESS},
      {"the file is gone",
       [](ChecksTest &t) { return dp::Append(dp::AsPath(t.Partition1()), dp::FilePath(u"\\EFI\\os\\gone.efi")); },
       EFI_NOT_FOUND},
      {"no file in the path", [](ChecksTest &t) { return t.Partition1(); }, EFI_DEVICE_ERROR},
      {"a disk that is not there",
       [](ChecksTest &) {
         return dp::Path({dp::PciRoot(0), dp::Pci(0x18, 0), dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
       },
       EFI_NOT_FOUND},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    InMachineBoot([&] {
      // Two bytes of optional data follow the path in the record and must not disturb the search
      // for the file.
      record_ = UefiRecord(c.recorded(*this), {0x01, 0x02});
      UsePolicy();
      EXPECT_EQ(CheckUefiLastBootDevice(), c.status);
    });
    machine_.Reboot();
  }
}

TEST_F(ChecksTest, BuiltInShellIsPublishedInsteadOfLookedFor) {
  record_ = UefiRecord(dp::Copy(BuiltInShellPath()));
  InBoot([&] {
    UsePolicy();
    EXPECT_EQ(CheckUefiLastBootDevice(), EFI_SUCCESS);
    bool published = false;
    // The shell needs no disk: success has to leave a handle that carries both Load File and the
    // shell's device path. Handles without a path are skipped by the null test.
    for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_LOAD_FILE_PROTOCOL_GUID)) {
      auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p_.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
      published = published || (path != nullptr && dp::Equal(path, BuiltInShellPath()));
    }
    EXPECT_TRUE(published);
  });
}

// Nothing connected before the check: a disk behind USB is connected along
// its path by the check itself; one behind SATA is left to the storage
// connection of the sequence.
TEST_F(ChecksTest, OnlyDisksOutsideSataAndAtapiAreConnectedByTheCheck) {
  Bytes loader;
  // The loader's path has to be taken from a running machine. The reboot at the top of each case
  // then drops the connections this boot made, so that they cannot pass for the work of the check.
  InMachineBoot([&] { loader = LoaderPath(); });
  const struct {
    const char *name;
    Bytes recorded;
    const char *disk;
    bool connected;
  } cases[] = {
      {"USB stick", dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0), UsbNode(3), dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")}),
       kUsbPort, true},
      {"SATA disk", loader, kSataPort, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    machine_.Reboot();
    record_ = UefiRecord(c.recorded);
    InBoot([&] {
      UsePolicy();
      EFI_STATUS status = CheckUefiLastBootDevice();
      bool connected = false;
      for (EFI_HANDLE h : p_.Protocols().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID)) {
        std::string text = HandleText(h);
        // A disk counts as connected once some Block I/O handle has the port in its path text.
        connected = connected || text.find(c.disk) != std::string::npos;
      }
      EXPECT_EQ(connected, c.connected);
      // For the USB stick only the connection matters here, so its status is left unchecked. The
      // SATA disk is not connected yet and therefore cannot be found.
      if (!c.connected) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
      }
    });
  }
}

class LegacyCheckTest : public DecisionTest {
 public:
  // Sets up the legacy BIOS with two hard disks, one on the SATA port and one on the USB port, so
  // a recorded path can name either.
  LegacyCheckTest() {
    policy_.LastBootWasUefi = 0;
    WithBios({{BBS_HARDDISK, kSataPort, "SATA disk 0", 0}, {BBS_HARDDISK, kUsbPort, "USB disk", 1}});
  }
};

TEST_F(LegacyCheckTest, RecordedDiskMustStillBeThere) {
  const Bytes otherSerial(20, 'X');
  const struct {
    const char *name;
    const char *disk;
    uint8_t storageMode, usbMode;
    std::optional<Bytes> serial;  // nullopt: the disk's own; empty: not recorded
    EFI_STATUS status;
  } cases[] = {
      {"the same disk", kSataPort, 0, 0, std::nullopt, EFI_SUCCESS},
      {"the disk was exchanged", kSataPort, 0, 0, otherSerial, EFI_NOT_FOUND},
      {"a recorded serial of another size", kSataPort, 0, 0, Bytes(19, 'X'), EFI_NOT_FOUND},
      {"no serial recorded", kSataPort, 1, 0, Bytes{}, EFI_NOT_FOUND},
      {"storage mode 2 compares no serial", kSataPort, 2, 0, otherSerial, EFI_SUCCESS},
      {"a USB disk without USB", kUsbPort, 0, 0, otherSerial, EFI_NOT_FOUND},
      {"a USB disk with USB: no ATA serial to compare", kUsbPort, 0, 1, otherSerial, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    policy_.StorageMode = c.storageMode;
    policy_.UsbMode = c.usbMode;
    // Removes the serial number of the previous case, so the case without one really finds no
    // variable.
    p_.Variables().Remove(FastBootHddSerialVariableName, FastBootVariableGuid);
    InMachineBoot([&] {
      record_ = DiskPath(c.disk);
      // With nullopt the disk's real serial number is stored and the comparison succeeds. An empty
      // value stores nothing at all, which is not the same as storing an empty variable.
      Bytes serial = c.serial.value_or(SerialBytesOf(kSataPort));
      if (!serial.empty()) PreloadFast(FastBootHddSerialVariableName, serial);
      UsePolicy();
      // Cleared first, so the handle compared after a success must have been set by this check and
      // not by an earlier step.
      State().FastBoot.LegacyBootDisk = nullptr;
      EFI_STATUS status = CheckLegacyLastBootDevice();
      EXPECT_EQ(status, c.status);
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(State().FastBoot.LegacyBootDisk, DiskHandle(c.disk));
      }
    });
    machine_.Reboot();
  }
}

TEST_F(LegacyCheckTest, NetworkPathIsNoLegacyDisk) {
  InMachineBoot([&] {
    record_ = dp::Path({dp::PciRoot(0), dp::Pci(0x1F, 6), MacNode()});
    // The serial number is the right one, so the refusal can only come from the kind of path.
    PreloadFast(FastBootHddSerialVariableName, SerialBytesOf(kSataPort));
    UsePolicy();
    EXPECT_EQ(CheckLegacyLastBootDevice(), EFI_NOT_FOUND);
  });
}

TEST_F(ChecksTest, LegacyDiskNeedsTheCompatibilityModule) {
  policy_.LastBootWasUefi = 0;
  InMachineBoot([&] {
    record_ = SataDiskPath();
    // The same disk and serial number pass in LegacyCheckTest. What differs here is that WithBios
    // was not called, so there is no legacy BIOS to boot the disk.
    PreloadFast(FastBootHddSerialVariableName, SerialBytesOf(kSataPort));
    UsePolicy();
    EXPECT_EQ(CheckLegacyLastBootDevice(), EFI_NOT_FOUND);
  });
}

// What one boot records, the next boot checks: the same disk passes, an
// exchanged one (another serial number at the same port) is refused.
TEST_F(LegacyCheckTest, ExchangedDiskIsRefusedOnTheNextBoot) {
  // The first pass leaves the disk as it was, the second one gives it another serial number after
  // the recording boot.
  for (const char *serial : {kSataSerial, "SIMSATA0000000000B22"}) {
    SCOPED_TRACE(serial);
    InMachineBoot([&] {
      UsePolicy();
      Store(3, LoadOption(LOAD_OPTION_ACTIVE, u"legacy", dp::Path({BbsNode(BBS_HARDDISK)})));
      StoreOrder({3});
      // RecordLastBoot runs as a notification of the ready-to-boot group, as it would in a real
      // boot. The event must exist before the group is signalled, or nothing would be recorded.
      ASSERT_EQ(p_.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordLastBoot, nullptr,
                                                 &EFI_EVENT_GROUP_READY_TO_BOOT, &State().FastBoot.RecordEvent),
                EFI_SUCCESS);
      p_.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    });
    // Stops the test when nothing was recorded, since the next line reads through this pointer.
    ASSERT_NE(Fast(FastBootOptionVariableName), nullptr);
    // Feeds the path written by this boot into the next one, so the check works on real output and
    // not on a record built by hand.
    record_ = Fast(FastBootOptionVariableName)->data;
    // The serial number changes after the recording and before the reboot: the variable keeps the
    // old one while the next boot reads the new one from the disk.
    for (auto &function : devices_.Functions()) {
      for (auto &port : function.sataPorts) port.media.serial = serial;
    }
    machine_.Reboot();
    InMachineBoot([&] {
      UsePolicy();
      // This compares pointers, which is enough because the first loop value is kSataSerial
      // itself.
      EXPECT_EQ(CheckLegacyLastBootDevice(), serial == kSataSerial ? EFI_SUCCESS : EFI_NOT_FOUND);
    });
    // Puts the original serial number back, so the next pass again records the original disk.
    for (auto &function : devices_.Functions()) {
      for (auto &port : function.sataPorts) port.media.serial = kSataSerial;
    }
    // Clears what this pass recorded, so that the next one cannot succeed on leftovers.
    for (const CHAR16 *name : {LastBootVariableName, FastBootOptionVariableName, FastBootHddSerialVariableName})
      p_.Variables().Remove(name, FastBootVariableGuid);
    record_.reset();
    machine_.Reboot();
  }
}

// The record carries no size: its path must end within the common bound,
// and a UEFI record's optional data may not pass its cap. Pool of exactly
// the record's bytes shows any read past it under the sanitizers.
class RecordBoundsTest : public DecisionTest {};

TEST_F(RecordBoundsTest, RecordThatDoesNotHoldTogetherRefusesTheFastBoot) {
  // Vendor nodes of 256 bytes up to the bound, and no end node.
  Bytes unended;
  for (size_t i = 0; i < common::DpValidateLimit / 256; ++i) {
    // A vendor node has 20 bytes before its data, 4 of header and 16 of GUID, so 236 bytes of data
    // make exactly 256. The size check below holds only while the limit is a multiple of 256.
    Append(unended,
           dp::Vendor(HARDWARE_DEVICE_PATH, MakeGuid("9A4C3B2E-1D0F-4E5A-8B7C-6D5E4F3A2B1C"), Bytes(256 - 20, 0)));
  }
  ASSERT_EQ(unended.size(), common::DpValidateLimit);
  // Ends exactly at the bound.
  Bytes bounded(unended.begin(), unended.end() - 256);
  Append(bounded,
         dp::Vendor(HARDWARE_DEVICE_PATH, MakeGuid("9A4C3B2E-1D0F-4E5A-8B7C-6D5E4F3A2B1C"), Bytes(256 - 24, 0)));
  Append(bounded, dp::End());
  ASSERT_EQ(bounded.size(), common::DpValidateLimit);
  const struct {
    const char *name;
    uint8_t uefi;
    std::function<Bytes(RecordBoundsTest &)> record;
    bool accepted;
  } cases[] = {
      {"no end node within the bound", 1, [&](RecordBoundsTest &) { return unended; }, false},
      {"legacy, no end node within the bound", 0, [&](RecordBoundsTest &) { return unended; }, false},
      {"legacy, ending at the bound", 0, [&](RecordBoundsTest &) { return bounded; }, true},
      {"optional data past the cap", 1,
       [](RecordBoundsTest &t) {
         Bytes b = t.LoaderPath();
         // The size field claims one byte more than the cap and no data follows it. The refusal
         // must therefore come from the number alone, before any of the data is touched.
         Append(b, U32(FastBootOptionalDataLimit + 1));
         return b;
       },
       false},
      {"optional data at the cap", 1,
       [](RecordBoundsTest &t) { return UefiRecord(t.LoaderPath(), Bytes(FastBootOptionalDataLimit, 0x5A)); }, true},
      {"legacy: nothing follows the path", 0, [](RecordBoundsTest &t) { return t.SataDiskPath(); }, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    policy_.LastBootWasUefi = c.uefi;
    policy_.CheckBootOrder = 1;
    policy_.LastBootOption = 1;
    InMachineBoot([&] {
      record_ = c.record(*this);
      FastBootPolicy *policy = UsePolicy();
      const EFI_DEVICE_PATH_PROTOCOL *path = RecordedBootPath();
      EXPECT_EQ(path != nullptr, c.accepted);
      if (path != nullptr) {
        const UINT8 *record = policy->LastBootRecord;  // packed: copied out, never bound
        // The path is a pointer into the record and not a copy, so it is valid only as long as the
        // record is.
        EXPECT_EQ(reinterpret_cast<const UINT8 *>(path), record);
      }
      UINT32 size = 0;
      const UINT8 *data = nullptr;
      // Optional data exists only for a UEFI record that holds together; a legacy record is
      // accepted as a path but has none.
      EXPECT_EQ(RecordedOptionalData(&size, &data) == EFI_SUCCESS, c.accepted && c.uefi == 1);
      if (!c.accepted) {
        // Every user of the record refuses.
        Store(4, LoadOption(LOAD_OPTION_ACTIVE, u"renumbered", LoaderPath()));
        // Option 4 is not the recorded number 1, so the check cannot pass on the number and has to
        // compare paths. Without a usable record that comparison fails.
        StoreOrder({4});
        EXPECT_EQ(CheckFirstBootOption(), EFI_UNSUPPORTED);
        EXPECT_EQ(c.uefi ? CheckUefiLastBootDevice() : CheckLegacyLastBootDevice(), EFI_NOT_FOUND);
      }
    });
    machine_.Reboot();
  }
}

TEST_F(RecordBoundsTest, OptionalDataOfAUefiRecordIsWhatFollowsThePath) {
  InMachineBoot([&] {
    record_ = UefiRecord(LoaderPath(), {0x10, 0x20, 0x30});
    policy_.LastBootWasUefi = 1;
    FastBootPolicy *policy = UsePolicy();
    UINT32 size = 0;
    const UINT8 *data = nullptr;
    ASSERT_EQ(RecordedOptionalData(&size, &data), EFI_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(Bytes(data, data + size), (Bytes{0x10, 0x20, 0x30}));
    // The record is laid out as the path with its end node, a four-byte size and then the data.
    // The result points straight into it.
    EXPECT_EQ(data, policy->LastBootRecord + LoaderPath().size() + 4);
    // The record's bytes stay the same and only the flag changes, so the flag alone decides
    // whether optional data is looked for.
    policy->LastBootWasUefi = 0;
    EXPECT_EQ(RecordedOptionalData(&size, &data), EFI_NOT_FOUND) << "a legacy record has none";
    // Without a record there is no path either, and the null must be caught before the path is
    // walked.
    policy->LastBootRecord = nullptr;
    EXPECT_EQ(RecordedBootPath(), nullptr);
  });
}

}  // namespace
