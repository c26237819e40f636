// Operating-system loader options: when two paths boot the same loader, the
// clean-up of the stored options before they are read, and the scan of
// fixed media for the loaders no option names yet.
#include <algorithm>

#include "bootselect/options/load_option_format.h"
#include "bootselect/options/os_loader_recognition.h"
#include "machine.h"
#include "uefi/protocol/block_io.h"

namespace {

using namespace bootselect;
using namespace options_test;

Bytes File(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

// A hard-drive node of a GPT partition: number, start, size, signature.
Bytes HardDrive(uint32_t number, uint64_t start, uint64_t size, const EFI_GUID &signature) {
  // Zeroing the struct matters only for the fields: its own header is never filled in, because the
  // call that builds the node takes type and subtype as arguments.
  HARDDRIVE_DEVICE_PATH node = {};
  node.PartitionNumber = number;
  node.PartitionStart = start;
  node.PartitionSize = size;
  std::memcpy(node.Signature, &signature, sizeof(signature));
  node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  // In the UEFI hard-drive node a signature type of 2 says that the 16 signature bytes are a GUID,
  // as a GPT partition has.
  node.SignatureType = 2;
  // The first 4 bytes of the packed struct are the node header, so the body starts behind them and
  // is 42 - 4 = 38 bytes long. Passing the whole struct would put a second, empty header into the
  // node.
  return dp::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<const uint8_t *>(&node) + 4,
                  sizeof(node) - 4);
}

const EFI_GUID kPartitionGuid = MakeGuid("6B1F3C2A-9D4E-4F70-8A15-2E7C9B0D4F61");
// Stands for a partition that is not the one compared with, and later for one that no disk of the
// simulated machine has.
const EFI_GUID kOtherGuid = MakeGuid("0D9E8C7B-6A5F-4E3D-8C2B-1A0F9E8D7C6B");

// ---------------------------------------------------------------- path comparisons

struct SamePathCase {
  // One pair of paths and the expected answer. Both comparison tests use it, and the name is
  // printed when a row fails.
  const char *name;
  Bytes a;
  Bytes b;
  bool same;
};

class PathComparisonTest : public OptionsTest {};

TEST_F(PathComparisonTest, SameHardDrivePathComparesPartitionAndFileFoldingOnlyAscii) {
  const Bytes hd = HardDrive(1, 0x800, 0x20000, kPartitionGuid);
  // Byte 2 of a node is the low byte of its length, and the high byte is already 0 because 42 fits
  // in one byte. Setting it to 30 keeps the node walkable: only its content is short, ending 6
  // bytes into the signature, which starts at offset 24.
  Bytes shortHd = hd;
  shortHd.resize(30);
  shortHd[2] = 30;  // a hard-drive node too short to hold a partition's identity
  Bytes brokenFile = dp::FilePath(u"\\EFI\\a.efi");
  brokenFile.pop_back();  // a file name without its NUL
  brokenFile.pop_back();
  // The length must follow the cut, from 26 to 24 bytes. Otherwise the node would reach into the
  // next one, and the row would test a wrong length instead of the absent NUL.
  brokenFile[2] = static_cast<uint8_t>(brokenFile.size());
  // This path starts at the PCI root while most rows start at the hard-drive node, so a row that
  // matches shows that whatever precedes the hard-drive node is left out of the comparison. The
  // rows named "another ..." each change one property against it.
  const Bytes full = dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0), hd, dp::FilePath(u"\\EFI\\ubuntu\\shimx64.efi")});
  const SamePathCase cases[] = {
      {"short form and full path", dp::Path({hd, dp::FilePath(u"\\EFI\\ubuntu\\shimx64.efi")}), full, true},
      {"names differing in ASCII case", dp::Path({hd, dp::FilePath(u"\\EFI\\UBUNTU\\SHIMX64.EFI")}), full, true},
      {"names differing in a non-ASCII letter's case", dp::Path({hd, dp::FilePath(u"\\EFI\\\u00e9.efi")}),
       dp::Path({hd, dp::FilePath(u"\\EFI\\\u00c9.efi")}), false},
      {"another file", dp::Path({hd, dp::FilePath(u"\\EFI\\ubuntu\\grubx64.efi")}), full, false},
      {"another partition number",
       dp::Path({HardDrive(2, 0x800, 0x20000, kPartitionGuid), dp::FilePath(u"\\EFI\\ubuntu\\shimx64.efi")}), full,
       false},
      {"another partition size",
       dp::Path({HardDrive(1, 0x800, 0x30000, kPartitionGuid), dp::FilePath(u"\\EFI\\ubuntu\\shimx64.efi")}), full,
       false},
      {"another signature",
       dp::Path({HardDrive(1, 0x800, 0x20000, kOtherGuid), dp::FilePath(u"\\EFI\\ubuntu\\shimx64.efi")}), full, false},
      {"no file-path node right after the partition",
       dp::Path({hd, dp::Vendor(MEDIA_DEVICE_PATH, kOtherGuid), dp::FilePath(u"\\EFI\\ubuntu\\shimx64.efi")}), full,
       false},
      {"a longer rest", dp::Path({hd, dp::FilePath(u"\\EFI\\ubuntu\\shimx64.efi"), dp::FilePath(u"\\x")}), full, false},
      {"no hard-drive node", dp::Path({dp::FilePath(u"\\EFI\\ubuntu\\shimx64.efi")}),
       dp::Path({dp::FilePath(u"\\EFI\\ubuntu\\shimx64.efi")}), false},
      {"a hard-drive node too short for its fields", dp::Path({shortHd, dp::FilePath(u"\\a")}),
       dp::Path({shortHd, dp::FilePath(u"\\a")}), false},
      {"a path that is not well formed", dp::Path({hd, brokenFile}), dp::Path({hd, brokenFile}), false},
  };
  InBoot([&] {
    for (const auto &c : cases) {
      EXPECT_EQ(SameHardDrivePath(dp::AsPath(c.a), dp::AsPath(c.b)) != FALSE, c.same) << c.name;
      // The answer may not depend on the order of the arguments. Swapping them also puts the short
      // form on either side, so the search for the hard-drive node is tried for both parameters.
      EXPECT_EQ(SameHardDrivePath(dp::AsPath(c.b), dp::AsPath(c.a)) != FALSE, c.same) << c.name << ", swapped";
    }
  });
}

TEST_F(PathComparisonTest, SamePathExactWantsValidPathsOfOneSizeAndBytes) {
  const Bytes usb = dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0), dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  // The row passes this same path on both sides, so size and bytes agree and only the validity
  // check can make the answer false.
  Bytes unknownType = usb;
  unknownType[0] = 0x33;  // not a device path node type
  const SamePathCase cases[] = {
      {"the same bytes", usb, usb, true},
      {"the name in another case", usb,
       dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0), dp::FilePath(u"\\efi\\boot\\bootx64.efi")}), false},
      {"one path longer", usb, dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0), dp::Pci(0, 0)}), false},
      {"an invalid path", unknownType, unknownType, false},
  };
  InBoot([&] {
    for (const auto &c : cases) EXPECT_EQ(SamePathExact(dp::AsPath(c.a), dp::AsPath(c.b)) != FALSE, c.same) << c.name;
  });
}

TEST_F(PathComparisonTest, AsciiFoldingLeavesOtherCharactersAlone) {
  EXPECT_TRUE(StrEqualFoldingAscii(u"\\EFI\\Debian", u"\\efi\\DEBIAN"));
  // The first string is a prefix of the second, so the comparison has to include the terminating
  // NUL and not stop at the shorter length.
  EXPECT_FALSE(StrEqualFoldingAscii(u"\\EFI\\debian", u"\\EFI\\debian2"));
  EXPECT_FALSE(StrEqualFoldingAscii(u"\u00e9", u"\u00c9"));
  // '@' and '`' sit next to the letters; folding by a bit would join them.
  EXPECT_FALSE(StrEqualFoldingAscii(u"@", u"`"));
  // The same trap at the upper end of the alphabet: '[' is 0x5B and '{' is 0x7B, again 0x20 apart,
  // just behind 'Z' and 'z'.
  EXPECT_FALSE(StrEqualFoldingAscii(u"[", u"{"));
}

// One option as the predicate sees it: its description, its path, and whether both together make
// it an operating-system loader's option. Unlike file names, the description has to match in case,
// as the rows for "debian" and "Debian" show.
struct PredicateCase {
  const char *name;
  std::u16string description;
  Bytes path;
  bool fromTable;
};

TEST_F(PathComparisonTest, OsLoaderOptionIsATableNameWithAPartitionAndAFile) {
  const Bytes hd = HardDrive(1, 0x800, 0x20000, kPartitionGuid);
  const Bytes file = dp::FilePath(u"\\EFI\\debian\\shimx64.efi");
  // Builds a path of two instances by hand. The last 4 bytes, the node that ends the entire path,
  // are cut off and replaced by 7F 01 04 00, which ends only an instance; the file then follows
  // with its own end node. The partition and the file are both present, but not in one instance,
  // so the option must not be recognized.
  Bytes secondInstance = dp::Path({dp::Pci(0x17, 0), hd});
  secondInstance.resize(secondInstance.size() - 4);
  Append(secondInstance, {0x7F, 0x01, 0x04, 0x00});
  Append(secondInstance, dp::Path({file}));
  const PredicateCase cases[] = {
      {"a known loader", u"Windows Boot Manager", dp::Path({hd, file}), true},
      {"the fallback", u"UEFI OS", dp::Path({hd, file}), true},
      {"a distribution's second entry", u"openSUSE", dp::Path({hd, file}), true},
      {"a name in another case", u"Debian", dp::Path({hd, file}), false},
      {"a device option's name", u"UEFI: USB Flash Drive", dp::Path({hd, file}), false},
      {"no partition", u"debian", dp::Path({file}), false},
      {"no file", u"debian", dp::Path({hd}), false},
      {"the file only in a second instance", u"debian", secondInstance, false},
  };
  InBoot([&] {
    for (const auto &c : cases) {
      // The record lives on the stack outside the option list and only borrows its text and path,
      // so both must outlive the call. The path is copied first because the case is const and
      // FilePath is not.
      BootOption option = {};
      option.Description = const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(c.description.c_str()));
      Bytes path = c.path;
      option.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
      option.FilePathLength = path.size();
      option.FirmwareCreated = TRUE;
      EXPECT_EQ(IsOsLoaderOption(&option) != FALSE, c.fromTable) << c.name;
    }
  });
}

// ---------------------------------------------------------------- the machine

// A fixed SATA disk whose first partition holds the loaders the cases name;
// its device path is learned in a boot before the test's own.
class OsLoaderTest : public MachineTest {
 public:
  // Must run before Short() or Full() is used, since both need the partition's path, which exists
  // only once the devices are installed and a boot has found them. With stick set, the same disk
  // image sits on a removable USB device instead of the SATA port.
  void Build(std::vector<sim::storage::FatFile> files, bool stick = false) {
    if (stick) {
      devices_.AddXhci().AddMassStorage(3, {.backing = GptDisk({{files}, kDiskGuid}), .removable = true}, u"STICK");
    } else {
      devices_.AddSata().AddDisk(0, {.backing = GptDisk({{files}, kDiskGuid})});
    }
    devices_.Install();
    // 4 and 1 are the type and subtype of a hard-drive node, and 01 is the first byte of its
    // partition number, so this picks the partition's block device and not the whole disk's.
    InMachineBoot([&] { partition_ = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "Path(4,1,01"); });
    const EFI_DEVICE_PATH_PROTOCOL *node = dp::AsPath(partition_);
    // Skips the controller and port nodes up to the partition's own node. The test for the end
    // node keeps the walk inside the path.
    while (!dp::IsEnd(node) && !(node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP))
      node = dp::NextNode(node);
    const auto *bytes = reinterpret_cast<const uint8_t *>(node);
    hd_ = Bytes(bytes, bytes + dp::NodeLength(node));
    // Ends the boot that was needed only to learn the path, so that the test's own boot starts
    // afresh.
    p_.Reboot();
  }
  // Short() begins at the partition's node and Full() at the root of the machine. Both name the
  // same file on the same partition, so the steps under test have to treat them as one loader.
  Bytes Short(std::u16string_view file) const { return dp::Path({hd_, dp::FilePath(file)}); }
  Bytes Full(std::u16string_view file) const { return dp::Append(dp::AsPath(partition_), dp::FilePath(file)); }

  const EFI_GUID kDiskGuid = MakeGuid("2C4E6A81-3B5D-4F7E-9A1C-0B2D4F6E8A13");
  // The partition's whole device path, and below it only the hard-drive node cut out of that path.
  // Build() sets both, and they are empty until then.
  Bytes partition_;
  Bytes hd_;
};

// The loaders of the partition the clean-up cases point at.
std::vector<sim::storage::FatFile> CleanUpFiles() {
  // ubuntu and sles12 have a shim beside their grub, debian has grub alone. The cases about
  // turning a grub option into its shim depend on that difference.
  return Partition({{u"\\EFI\\ubuntu\\shimx64.efi", File({1})},
                    {u"\\EFI\\ubuntu\\grubx64.efi", File({2})},
                    {u"\\EFI\\sles12\\shim.efi", File({3})},
                    {u"\\EFI\\sles12\\grubx64.efi", File({4})},
                    {u"\\EFI\\debian\\grubx64.efi", File({5})},
                    {u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", File({6})}});
}

// Optional data as UCS-2 text with its NUL: 13 characters and the NUL make 28 bytes. In the cases
// it is all that tells the updater's option from the loader's, as description and path are equal.
Bytes FwupdData() {
  Bytes b;
  for (char16_t c : std::u16string_view(u"\\fwupdx64.efi")) Put16(b, c);
  Put16(b, 0);
  return b;
}

// Where a stored option's path points.
enum class Where { Short, Full, Gone, Prefixed, Tiny };

// One Boot#### variable to store. Left at their defaults, the last two fields give an active
// option without optional data, which the cases treat as one made by an operating system.
struct StoredSpec {
  uint16_t number;
  std::u16string description;
  Where where;
  std::u16string file;
  Bytes optional = {};
  uint32_t attributes = LOAD_OPTION_ACTIVE;
};

// The options to store, the BootOrder to start from, and the state expected afterwards. The lists
// kept and wantOrder are separate because they may disagree: a deleted option can still be named
// in BootOrder. Numbers in kept follow the order of options, not their numeric order.
struct CleanUpCase {
  const char *name;
  std::vector<StoredSpec> options;
  std::vector<uint16_t> order;
  EFI_BOOT_MODE bootMode;
  std::vector<uint16_t> kept;       // the Boot#### still stored
  std::vector<uint16_t> wantOrder;  // "BootOrder" afterwards
};

// Optional data that marks an option as the firmware's own. In the cases such an option gives way
// to an equal one without it, and is deleted when its partition is gone.
const Bytes kPlain = {0x00, 0x00, 0x42, 0x4F};
constexpr EFI_BOOT_MODE kFull = BOOT_WITH_FULL_CONFIGURATION;
const std::u16string kShim = u"\\EFI\\ubuntu\\shimx64.efi";

class CleanUpTest : public OsLoaderTest {
 public:
  Bytes PathFor(const StoredSpec &s) const {
    switch (s.where) {
      case Where::Short:
        return Short(s.file);
      case Where::Full:
        return Full(s.file);
      case Where::Gone:
        // Number, start and size look ordinary, but no disk of the machine has this signature, so
        // the search for the partition finds nothing.
        return dp::Path({HardDrive(1, 0x800, 0x20000, kOtherGuid), dp::FilePath(s.file)});
      case Where::Prefixed: {
        // The placeholder prefix in front, as other option steps write it.
        Bytes prefix = dp::Path({dp::Vendor(HARDWARE_DEVICE_PATH, MakeGuid("99E275E7-75A0-4B37-A2E6-C5385E6C00CB"))});
        // The prefix keeps its end node, so 20 bytes of vendor node and 4 of end node stand before
        // the short path. The stored list then holds two complete paths, and the loader's is the
        // second.
        Append(prefix, Short(s.file));
        return prefix;
      }
      case Where::Tiny:
        // No partition node at all. For "\x" the path is 10 bytes of file node and 4 of end node,
        // 14 in all, less than a single 42-byte hard-drive node.
        return dp::Path({dp::FilePath(s.file)});
    }
    return {};
  }
  void StoreAll(const CleanUpCase &c) {
    for (const StoredSpec &s : c.options)
      Store(s.number, LoadOption(s.attributes, s.description, PathFor(s), s.optional));
    // Attributes 0x7 are non-volatile, boot-service and runtime access. The lambda is called on
    // the spot and writes each number as two bytes, repeats included, so a case can store an order
    // such as {1, 1}.
    p_.Variables().Preload(u"BootOrder", EFI_GLOBAL_VARIABLE, 0x7, [&] {
      Bytes b;
      for (uint16_t n : c.order) Put16(b, n);
      return b;
    }());
  }
  // Looks up only the numbers the case stored, so an option created under another number would not
  // show here; the check of BootOrder has to catch that.
  std::vector<uint16_t> Kept(const CleanUpCase &c) {
    std::vector<uint16_t> kept;
    for (const StoredSpec &s : c.options)
      if (Stored(BootName(s.number)) != nullptr) kept.push_back(s.number);
    return kept;
  }
};

TEST_F(CleanUpTest, DuplicatesStaleOptionsAndWindowsOnResume) {
  Build(CleanUpFiles());
  // BootOrder is rewritten when a duplicate or stale option goes, and then names each survivor
  // once: {1, 2, 1, 2} becomes {1}. With nothing deleted it stays as stored, so {1, 1} is kept.
  // Dropping a grub option in favour of the first option's shim deletes the variable but leaves
  // {1, 2} alone. On resume {1, 2, 3} is first exchanged to {3, 2, 1}; Boot0001 is then the later
  // duplicate and goes, which gives {3, 2}.
  const CleanUpCase cases[] = {
      {"two options for one shim: the later goes and BootOrder loses it",
       {{1, u"ubuntu", Where::Full, kShim}, {2, u"ubuntu", Where::Full, kShim}},
       {1, 2},
       kFull,
       {1},
       {1}},
      {"the earlier of the pair stays, whatever its place in the numbers",
       {{7, u"ubuntu", Where::Short, kShim}, {3, u"ubuntu", Where::Full, kShim}},
       {7, 3},
       kFull,
       {7},
       {7}},
      {"a number BootOrder names twice is one option, not its own duplicate",
       {{1, u"ubuntu", Where::Full, kShim}},
       {1, 1},
       kFull,
       {1},
       {1, 1}},
      {"with a real duplicate gone, the rewritten BootOrder names the survivor once",
       {{1, u"ubuntu", Where::Full, kShim}, {2, u"ubuntu", Where::Full, kShim}},
       {1, 2, 1, 2},
       kFull,
       {1},
       {1}},
      {"the firmware updater's option beside its loader's",
       {{1, u"ubuntu", Where::Full, kShim}, {2, u"ubuntu", Where::Full, kShim, FwupdData()}},
       {1, 2},
       kFull,
       {1, 2},
       {1, 2}},
      {"a hidden option is no one's duplicate",
       {{1, u"ubuntu", Where::Full, kShim}, {2, u"ubuntu", Where::Full, kShim, {}, LOAD_OPTION_HIDDEN}},
       {1, 2},
       kFull,
       {1, 2},
       {1, 2}},
      {"a name in another case is the same loader",
       {{1, u"ubuntu", Where::Full, kShim}, {2, u"UBUNTU", Where::Short, u"\\EFI\\UBUNTU\\SHIMX64.EFI"}},
       {1, 2},
       kFull,
       {1},
       {1}},
      {"an OS option's firmware-made duplicate goes, even first",
       {{1, u"ubuntu", Where::Short, kShim, kPlain}, {2, u"ubuntu", Where::Full, kShim}},
       {1, 2},
       kFull,
       {2},
       {2}},
      {"behind the placeholder prefix the partition is found",
       {{1, u"ubuntu", Where::Full, kShim}, {2, u"ubuntu", Where::Prefixed, kShim}},
       {1, 2},
       kFull,
       {1},
       {1}},
      {"the firmware's option for a GPT partition that is gone goes; the OS's stays",
       {{1, u"ubuntu", Where::Gone, kShim, kPlain}, {2, u"ubuntu", Where::Gone, kShim}},
       {1, 2},
       kFull,
       {2},
       {2}},
      {"the shim first: the grub option on its partition goes, BootOrder as it was",
       {{1, u"sles12-secureboot", Where::Full, u"\\EFI\\sles12\\shim.efi"},
        {2, u"sles12", Where::Full, u"\\EFI\\sles12\\grubx64.efi"}},
       {1, 2},
       kFull,
       {1},
       {1, 2}},
      {"the shim first: a grub option on another partition stays",
       {{1, u"ubuntu", Where::Short, kShim}, {2, u"ubuntu", Where::Gone, u"\\EFI\\ubuntu\\grubx64.efi"}},
       {1, 2},
       kFull,
       {1, 2},
       {1, 2}},
      {"a path shorter than the bytes compared is not the same loader",
       {{1, u"ubuntu", Where::Short, kShim}, {2, u"x", Where::Tiny, u"\\x"}},
       {1, 2},
       kFull,
       {1, 2},
       {1, 2}},
      // The exchange puts Boot0001 last, so of the pair Boot0002 is now the
      // earlier one.
      {"on resume from hibernation Windows goes first once something is deleted",
       {{1, u"ubuntu", Where::Full, kShim},
        {2, u"ubuntu", Where::Full, kShim},
        {3, u"Windows Boot Manager", Where::Full, u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}},
       {1, 2, 3},
       BOOT_ON_S4_RESUME,
       {2, 3},
       {3, 2}},
      {"on resume with nothing deleted the exchange is not written",
       {{1, u"ubuntu", Where::Full, kShim},
        {3, u"Windows Boot Manager", Where::Full, u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}},
       {1, 3},
       BOOT_ON_S4_RESUME,
       {1, 3},
       {1, 3}},
      {"on an ordinary boot Windows keeps its place",
       {{1, u"ubuntu", Where::Full, kShim},
        {2, u"ubuntu", Where::Full, kShim},
        {3, u"Windows Boot Manager", Where::Full, u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}},
       {1, 2, 3},
       kFull,
       {1, 3},
       {1, 3}},
      {"on resume a Windows option whose partition is gone stays where it is",
       {{1, u"ubuntu", Where::Full, kShim},
        {2, u"ubuntu", Where::Full, kShim},
        {3, u"Windows Boot Manager", Where::Gone, u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}},
       {1, 2, 3},
       BOOT_ON_S4_RESUME,
       {1, 3},
       {1, 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The disk is shared by all cases, the variables are not: without this, options left by the
    // case before would still be stored.
    p_.Variables().ReplaceNonVolatile({});
    StoreAll(c);
    p_.Reboot();
    InMachineBoot([&] {
      // Has to be set inside the boot and before the call, since the clean-up decides by it
      // whether Windows may move to the front.
      State().BootMode = c.bootMode;
      CleanUpOsLoaderOptions();
    });
    EXPECT_EQ(Kept(c), c.kept);
    EXPECT_EQ(StoredOrder(), c.wantOrder);
  }
}

TEST_F(CleanUpTest, InvalidOptionsAreDeletedAndUnreadableOnesDropped) {
  Build(CleanUpFiles());
  Bytes broken = LoadOption(1, u"broken", Short(kShim));
  // Byte 4 is the low byte of the length, behind the 4 bytes of attributes. It drops from 98 to 3,
  // less than one node header, so no path can be read from the option.
  broken[4] = 3;  // FilePathListLength 3
  Store(1, broken);
  Store(2, LoadOption(1, u"ubuntu", Full(kShim)));
  Store(3, LoadOption(1, u"ubuntu", Short(kShim)));
  // Boot0009 is never stored, so its number cannot be read. Boot0002 and Boot0003 are one loader
  // in full and in short form, and the later one goes. Of the four numbers only 2 is left.
  StoreOrder({1, 9, 2, 3});
  p_.Reboot();
  InMachineBoot([&] { CleanUpOsLoaderOptions(); });
  EXPECT_EQ(Stored(u"Boot0001"), nullptr);
  EXPECT_EQ(Stored(u"Boot0003"), nullptr);
  EXPECT_EQ(StoredOrder(), (std::vector<uint16_t>{2})) << "a rewritten BootOrder lists the records only";
}

TEST_F(CleanUpTest, GrubFirstIsRewrittenToItsShimWhenTheShimIsThere) {
  Build(CleanUpFiles());
  const Bytes optional = {'-', 0, '-', 0, 0, 0};
  // The path is spelled in another case than the directory on the disk, so both the search for the
  // shim and the choice of the new name have to ignore ASCII case.
  const Bytes grubFirst = LoadOption(1, u"grub", Full(u"\\EFI\\Ubuntu\\GRUBX64.EFI"), optional);
  const Bytes grubSecond = LoadOption(1, u"grub", Full(u"\\EFI\\ubuntu\\grubx64.efi"));
  const Bytes debianGrub = LoadOption(1, u"debian", Short(u"\\EFI\\debian\\grubx64.efi"));
  Store(1, grubFirst);
  Store(2, grubSecond);
  Store(4, debianGrub);
  StoreOrder({1, 4});
  p_.Reboot();
  InMachineBoot([&] { CleanUpOsLoaderOptions(); });
  // Description and path change to those of the shim, while the attributes and the optional data
  // must come through unchanged. The path is expected in its full form.
  EXPECT_EQ(Stored(u"Boot0001")->data, LoadOption(1, u"ubuntu", Full(kShim), optional));
  EXPECT_EQ(Stored(u"Boot0001")->attributes, 0x7u);
  EXPECT_EQ(Stored(u"Boot0004")->data, debianGrub) << "only the first record is looked at";
  EXPECT_EQ(StoredOrder(), (std::vector<uint16_t>{1, 4}));

  // Second in BootOrder, the same option is left alone; first, but without
  // its shim on the partition, too.
  p_.Variables().ReplaceNonVolatile({});
  Store(4, debianGrub);
  Store(2, grubSecond);
  // One order checks both: debian's directory has no shim the first option could be turned into,
  // and the ubuntu option, whose shim is there, is not the first.
  StoreOrder({4, 2});
  p_.Reboot();
  InMachineBoot([&] { CleanUpOsLoaderOptions(); });
  EXPECT_EQ(Stored(u"Boot0002")->data, grubSecond);
  EXPECT_EQ(Stored(u"Boot0004")->data, debianGrub);
}

// ---------------------------------------------------------------- the scan

struct ScanCase {
  const char *name;
  std::vector<sim::storage::FatFile> files;
  bool stick;
  // The expected options in the order the scan adds them; the comparison is of whole lists, so the
  // order counts too.
  std::vector<std::pair<std::u16string, std::u16string>> created;  // name, file
};

class ScanTest : public OsLoaderTest {
 public:
  // Reads the file name back from the last node of an option's path, which for the scan's options
  // is the file node.
  static std::u16string FileOf(const BootOption *o) {
    const EFI_DEVICE_PATH_PROTOCOL *last = DpLastNode(o->FilePath);
    std::u16string name;
    const auto *b = reinterpret_cast<const uint8_t *>(last) + 4;
    // The payload is the node length less the 4-byte header, and a character is read only if both
    // its bytes lie inside it. They are joined by hand because the text in a packed node need not
    // be aligned. For "\a" the payload is 6 bytes, and the NUL at offset 4 ends the loop.
    for (size_t i = 0; i + 1 < dp::NodeLength(last) - 4u; i += 2) {
      char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
      if (c == 0) break;
      name.push_back(c);
    }
    return name;
  }
};

class ScanLayouts : public ScanTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanLayouts, CreatesOneOptionPerSystem) {
  const ScanCase &c = GetParam();
  Build(c.files, c.stick);
  std::vector<std::pair<std::u16string, std::u16string>> created;
  InMachineBoot([&] {
    PrepareBootOptionLists();
    ScanForOsLoaders();
    std::vector<BootOption *> records = Records();
    // The stored options are not read in this boot, so every record in the list comes from the
    // scan and must have been registered. This is an ASSERT because the loop below indexes the
    // registered paths by record.
    ASSERT_EQ(gOptionsState.NewBootOptionPathCount, records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      BootOption *o = records[i];
      created.push_back({Text(o->Description), FileOf(o)});
      // Compares addresses, not bytes. The step that places new options finds them again by this
      // pointer, so a registered copy of the path would match no record.
      EXPECT_EQ(gOptionsState.NewBootOptionPaths[i], o->FilePath) << "registered by its own buffer";
      EXPECT_TRUE(o->FirmwareCreated);
      EXPECT_EQ(o->FilePathLength, DpSize(o->FilePath));
      // The short form: the partition's node first, so the option follows
      // the disk to another port.
      EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(o->FilePath), reinterpret_cast<uint8_t *>(o->FilePath) + 42), hd_);
      // Ties the scan to the predicate: whatever name and path the scan gives an option, the
      // predicate has to recognize it afterwards.
      EXPECT_TRUE(IsOsLoaderOption(o));
    }
    // Called inside the boot, while the memory behind the list still belongs to it.
    ReleaseNewBootOptionPaths();
    EXPECT_EQ(gOptionsState.NewBootOptionPathCount, 0u);
  });
  EXPECT_EQ(created, c.created);
}

// In dual_boot, debian's grub gets no option because its shim has one, and BOOTX64.EFI gets none
// because known systems were found; alone on the disk it becomes "UEFI OS". The two Redhat loaders
// do not exclude each other, so one name appears twice.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ScanLayouts,
    ::testing::Values(
        ScanCase{"dual_boot",
                 Partition({{u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", File({1})},
                            {u"\\EFI\\debian\\shimx64.efi", File({2})},
                            {u"\\EFI\\debian\\grubx64.efi", File({3})},
                            {u"\\EFI\\BOOT\\BOOTX64.EFI", File({4})}}),
                 false,
                 {{u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"},
                  {u"debian", u"\\EFI\\debian\\shimx64.efi"}}},
        ScanCase{"fallback_only",
                 Partition({{u"\\EFI\\BOOT\\BOOTX64.EFI", File({4})}}),
                 false,
                 {{u"UEFI OS", u"\\EFI\\BOOT\\BOOTX64.EFI"}}},
        ScanCase{"grub_without_shim",
                 Partition({{u"\\EFI\\fedora\\shim.efi", File({1})}, {u"\\EFI\\BOOT\\BOOTX64.EFI", File({4})}}),
                 false,
                 {{u"Fedora", u"\\EFI\\fedora\\shim.efi"}}},
        ScanCase{"two_redhat_loaders",
                 Partition({{u"\\EFI\\Redhat\\elilo.efi", File({1})}, {u"\\EFI\\Redhat\\grub.efi", File({2})}}),
                 false,
                 {{u"RedHat Boot Manager", u"\\EFI\\Redhat\\elilo.efi"},
                  {u"RedHat Boot Manager", u"\\EFI\\Redhat\\grub.efi"}}},
        ScanCase{
            "removable_stick_not_scanned",
            Partition({{u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", File({1})}, {u"\\EFI\\BOOT\\BOOTX64.EFI", File({4})}}),
            true,
            {}},
        ScanCase{"nothing_known", Partition({{u"\\EFI\\corvid\\corvidx64.efi", File({1})}}), false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScanTest, ALoaderWithAnOptionGetsNoSecondButAHiddenOneDoesNotCount) {
  Build(Partition({{u"\\EFI\\debian\\shimx64.efi", File({2})}, {u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", File({1})}}));
  // Neither the description nor the case of the path agrees with what the scan would write, so
  // only a comparison of partition and file can tell that this loader already has an option.
  Store(1, LoadOption(LOAD_OPTION_ACTIVE, u"Debian GNU/Linux", Full(u"\\EFI\\DEBIAN\\shimx64.efi")));
  Store(2,
        LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, u"Windows", Full(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")));
  StoreOrder({1, 2});
  p_.Reboot();
  std::vector<std::u16string> names;
  InMachineBoot([&] {
    PrepareBootOptionLists();
    // Must come before the scan, which can only leave out loaders whose options are already in the
    // list.
    ReadBootOptions();
    ScanForOsLoaders();
    for (BootOption *o : Records()) names.push_back(Text(o->Description));
    // Three records are in the list, but only the one the scan made is registered as new; the two
    // that were read from variables are not.
    EXPECT_EQ(gOptionsState.NewBootOptionPathCount, 1u);
    ReleaseNewBootOptionPaths();
  });
  // The hidden Windows option stays where it was, and a visible one is added at the tail under the
  // name the scan uses.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Debian GNU/Linux", u"Windows", u"Windows Boot Manager"}));
}

}  // namespace
