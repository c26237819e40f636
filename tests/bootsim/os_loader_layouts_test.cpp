// Installed systems on real disk layouts, booted with bootsim: which options
// the firmware keeps, makes, rewrites and deletes for the loaders it finds,
// boot after boot. The ESPs are built from host trees holding the build's
// test loaders at the paths the distributions use.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "bootsim_run.h"
#include "sim/core/device_path_util.h"
#include "uefi/uefi.h"

namespace {

using bootsim_test::BootsimRun;
using bootsim_test::Example;
using bootsim_test::Quote;
using bootsim_test::RunBootsim;
using bootsim_test::ScratchDir;
using bootsim_test::WriteText;
using json = nlohmann::json;
namespace dp = sim::dp;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr const char *kDiskGuid = "3C5E7A91-2B4D-4F60-8A1C-9E0B2D4F6A83";
constexpr const char *kEspGuid = "A7C1E3F5-0B2D-4E69-8F1A-3C5E7B9D0F24";
// The binary form of kEspGuid. FixedDisk writes the text form into the partition table and
// HardDrive copies this one into stored paths, so the two must stay equal or no stored option
// matches the disk.
const EFI_GUID kEsp = MakeGuid("A7C1E3F5-0B2D-4E69-8F1A-3C5E7B9D0F24");
constexpr const char *kStickGuid = "51D3F5A7-9C1E-4B20-8D3F-5A7C9E1B3D57";
constexpr const char *kStickPartitionGuid = "51D3F5A8-9C1E-4B20-8D3F-5A7C9E1B3D57";
// 32 MiB is 33554432 bytes, and divided by 512-byte blocks that is 65536, or 0x10000. A change to
// the partition size in FixedDisk has to be made here too.
constexpr uint64_t kEspSectors = 0x10000;  // "32MiB" from LBA 0x800

// The paths start with a backslash, as in a file path node. Tree relies on that and skips the
// first character without looking at it.
constexpr const char *kWindows = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
constexpr const char *kDebianShim = "\\EFI\\debian\\shimx64.efi";
constexpr const char *kDebianGrub = "\\EFI\\debian\\grubx64.efi";
constexpr const char *kUbuntuShim = "\\EFI\\ubuntu\\shimx64.efi";
constexpr const char *kUbuntuGrub = "\\EFI\\ubuntu\\grubx64.efi";
constexpr const char *kFallback = "\\EFI\\BOOT\\BOOTX64.EFI";
constexpr const char *kCorvid = "\\EFI\\corvid\\corvidx64.efi";

// ---------------------------------------------------------------- stored options, as installers write them

Bytes HardDrive(const EFI_GUID &partition) {
  HARDDRIVE_DEVICE_PATH node = {};
  node.PartitionNumber = 1;
  node.PartitionStart = 0x800;
  node.PartitionSize = kEspSectors;
  // The signature is the GUID's in-memory bytes, and SignatureType 2 below says it is a GUID and
  // not an MBR serial number.
  std::memcpy(node.Signature, &partition, sizeof(partition));
  node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  node.SignatureType = 2;
  // The struct begins with the 4-byte node header of type, subtype and length. dp::Node gets the
  // type and subtype as arguments, so only the body after the header is passed on.
  return dp::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<const uint8_t *>(&node) + 4,
                  sizeof(node) - 4);
}

Bytes Sata(uint16_t port) {
  // The fields are the port, the port multiplier and the logical unit; 0xFFFF means the disk hangs
  // directly on the port. Port 0 is printed as Sata(0x0,0xFFFF,0x0).
  const uint16_t body[3] = {port, 0xFFFF, 0};
  return dp::Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, body, sizeof(body));
}

Bytes Usb(uint8_t port) {
  // The port on the parent hub or controller, then the interface number.
  const uint8_t body[2] = {port, 0};
  return dp::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, body, sizeof(body));
}

// The full path an OS installer writes for a loader on the ESP of the disk
// at a SATA port.
Bytes OnSata(uint16_t port, const char *file) {
  // The port is part of the path, so OnSata(0, ...) names nothing on a disk built with
  // FixedDisk(2, ...). The partition is the ESP of FixedDisk, whichever file is asked for.
  return dp::Path({dp::PciRoot(0), dp::Pci(0x17, 0), Sata(port), HardDrive(kEsp), dp::FilePath(dp::Ucs2(file))});
}

Bytes LoadOption(const std::string &description, const Bytes &path, const Bytes &optional = {}) {
  // The layout is that of an EFI_LOAD_OPTION: 32-bit attributes, here 1 for active, then the
  // 16-bit length of the device path, low byte first. A path of 300 bytes, 0x12C, is stored as 2C
  // 01.
  Bytes b = {1, 0, 0, 0, static_cast<uint8_t>(path.size()), static_cast<uint8_t>(path.size() >> 8)};
  for (char16_t c : dp::Ucs2(description)) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  // The description has no length field, so this 16-bit zero is what separates it from the device
  // path.
  b.insert(b.end(), {0, 0});
  b.insert(b.end(), path.begin(), path.end());
  // Optional data has no length field either: it is whatever remains after the path, and so has to
  // come last.
  b.insert(b.end(), optional.begin(), optional.end());
  return b;
}

// The text is encoded like a description, low byte first and zero-terminated, for use as the
// optional data of a LoadOption.
Bytes Ucs2Data(const std::string &text) {
  Bytes b;
  for (char16_t c : dp::Ucs2(text)) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  b.insert(b.end(), {0, 0});
  return b;
}

std::string Hex(const Bytes &bytes) {
  std::string out;
  for (uint8_t v : bytes) out += fmt::format("{:02X} ", v);
  return out;
}

// Each call opens its own [[variable]] table, so results can be chained and appended to a finished
// scenario. No GUID or attributes are written; the scenario reader's defaults apply.
std::string Variable(const std::string &name, const Bytes &data) {
  return fmt::format("[[variable]]\nname = \"{}\"\nhex = \"{}\"\n", name, Hex(data));
}

std::string Order(std::initializer_list<uint16_t> numbers) {
  // BootOrder is a packed array of 16-bit numbers, low byte first: Order({1, 4}) stores 01 00 04
  // 00.
  Bytes b;
  for (uint16_t n : numbers) b.insert(b.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
  return Variable("BootOrder", b);
}

// ---------------------------------------------------------------- the machine

// A platform with bootselect only, the filter bytes every UEFI boot device
// needs, and the disks a test adds.
std::string Platform(const std::string &bootMode, const std::string &devices) {
  // The doubled braces are fmt's escape for the literal braces of the inline table. The devices
  // come last and must open with a table header of their own, since a bare key would be added to
  // whatever table stands before it.
  return fmt::format(R"([platform]
boot_mode = "{}"
[setup]
bytes = {{ "0xF3A" = 1, "0xF3F" = 1, "0xF40" = 1, "0xF41" = 1, "0xF42" = 1 }}
{}
{})",
                     bootMode, bootsim_test::kBootselectOnlyVolume, devices);
}

// The tree is the bare name returned by Tree. It can be relative because Boot writes the scenario
// into the same directory that holds the tree.
std::string FixedDisk(uint16_t port, const std::string &tree) {
  return fmt::format(R"(
[[sata]]
[[sata.disk]]
port = {}
[sata.disk.build]
size = "64MiB"
disk_guid = "{}"
[[sata.disk.build.partition]]
type = "esp"
guid = "{}"
size = "32MiB"
tree = "{}"
)",
                     port, kDiskGuid, kEspGuid, tree);
}

// The partition gets no size and so fills the stick. The Windows To Go test depends on this when
// it works out the partition's length by hand.
std::string Stick(uint8_t port, const std::string &tree) {
  return fmt::format(R"(
[[usb]]
[[usb.device_at]]
port = {}
kind = "storage"
[usb.device_at.build]
size = "32MiB"
disk_guid = "{}"
[[usb.device_at.build.partition]]
type = "esp"
guid = "{}"
tree = "{}"
)",
                     port, kStickGuid, kStickPartitionGuid, tree);
}

class LayoutTest : public ::testing::Test {
 public:
  // A host tree holding the build's test loader at each path.
  std::string Tree(const std::string &name, const std::vector<const char *> &files) {
    // Every path gets a copy of the same file, so the firmware can tell the systems apart by path
    // only, never by content.
    const fs::path loader = Example("default.toml").parent_path() / "loaders" / "corvid.efi";
    // An existing tree is added to, not emptied. A test that needs another set of files has to use
    // another name.
    fs::create_directories(dir_ / name);
    for (const char *file : files) {
      fs::path at = dir_ / name;
      std::string rest = file + 1;
      // For "\EFI\debian\shimx64.efi" the leading backslash is already gone; the loop moves "EFI"
      // and then "debian" into the directory and leaves "shimx64.efi" in rest. Splitting by hand
      // is needed because a backslash is an ordinary character in a POSIX path.
      for (size_t p; (p = rest.find('\\')) != std::string::npos; rest = rest.substr(p + 1)) at /= rest.substr(0, p);
      fs::create_directories(at);
      fs::copy_file(loader, at / rest, fs::copy_options::overwrite_existing);
    }
    return name;
  }
  // Boots the scenario `boots` times on one NVRAM file kept by the test.
  json Boot(const std::string &scenario, int boots = 1) {
    // The scenario file is new for each call, while the NVRAM file below keeps its name. A later
    // call therefore continues from the variables the earlier one left, and a test that wants a
    // fresh machine removes "nvram" first.
    const fs::path file = dir_ / fmt::format("scenario{}.toml", ++files_);
    WriteText(file, scenario);
    BootsimRun run =
        RunBootsim(fmt::format("boot --json --boots {} --nvram {} {}", boots, Quote(dir_ / "nvram"), Quote(file)));
    // Status 2 means the scenario was refused. Other non-zero statuses pass, since a boot may end
    // in several ways and the tests judge it by the report.
    EXPECT_NE(run.status, 2) << run.err << run.out;
    // Without output there is nothing to parse. The empty array makes the caller's size check fail
    // instead of throwing here.
    return run.out.empty() ? json::array() : run.Json().at("boots");
  }

  ScratchDir dir_;
  int files_ = 0;
};

// Description of each option in "BootOrder" order.
std::vector<std::string> Names(const json &boot) {
  std::map<int, std::string> byNumber;
  for (const auto &o : boot.at("boot_options")) byNumber[o.at("number")] = o.value("description", "");
  std::vector<std::string> out;
  // A number in BootOrder that has no option gives an empty name through operator[], so a dangling
  // entry shows up as a mismatch and is not skipped.
  for (int n : boot.at("boot_order").get<std::vector<int>>()) out.push_back(byNumber[n]);
  return out;
}

// With several options of one name the first in the report wins. The pointer leads into the boot
// object and is valid only as long as that object lives unchanged.
const json *OptionNamed(const json &boot, const std::string &name) {
  for (const auto &o : boot.at("boot_options"))
    if (o.value("description", "") == name) return &o;
  return nullptr;
}

bool ChangedBootVariables(const json &boot) {
  return std::any_of(boot.at("variables").begin(), boot.at("variables").end(), [](const json &v) {
    const std::string name = v.at("name");
    // An option is "Boot" and exactly four upper-case hex digits. "Boot0001" qualifies; "BootNext"
    // has the right length but fails on the N, so writing it does not count as a change.
    // "BootOrder" has nine characters and is compared on its own.
    const bool option = name.size() == 8 && name.rfind("Boot", 0) == 0 &&
                        name.find_first_not_of("0123456789ABCDEF", 4) == std::string::npos;
    return option || name == "BootOrder";
  });
}

bool Deleted(const json &boot, const std::string &name) {
  return std::any_of(boot.at("variables").begin(), boot.at("variables").end(),
                     [&](const json &v) { return v.at("change") == "deleted" && v.at("name") == name; });
}

// Gives the whole device path for EndsWith to test. A missing option becomes an empty string, so
// the check fails with a message and does not dereference null.
std::string Ends(const json *option) { return option == nullptr ? "" : option->at("device_path").get<std::string>(); }
bool EndsWith(const std::string &s, const std::string &tail) {
  // The size is compared first because the subtraction after it would wrap around for a string
  // shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------- fresh disks, no stored option

struct FreshCase {
  const char *name;
  std::vector<const char *> files;
  bool onStick;
  // The order is by byte value, so capitals come first: "Windows Boot Manager" stands before
  // "debian".
  std::vector<std::string> names;  // sorted
};

TEST_F(LayoutTest, FreshDisksGetOneOptionPerSystem) {
  const FreshCase cases[] = {
      {"dual boot: Windows and Debian's shim, not the fallback",
       {kWindows, kDebianShim, kDebianGrub, kFallback},
       false,
       {"Windows Boot Manager", "debian"}},
      {"only the removable-media path", {kFallback}, false, {"UEFI OS"}},
      {"a removable stick is not scanned", {kWindows, kFallback}, true, {"UEFI: USB Flash Drive, Partition 1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without stored options. On the first pass there is no file yet, and
    // fs::remove simply returns false.
    fs::remove(dir_ / "nvram");
    // Boot raises files_ on each call, so the cases use esp0, esp1 and esp2 and no loader of one
    // case is left in the tree of the next.
    const std::string tree = Tree(fmt::format("esp{}", files_), c.files);
    json boots = Boot(Platform("full", c.onStick ? Stick(3, tree) : FixedDisk(0, tree)), 2);
    ASSERT_EQ(boots.size(), 2u);
    std::vector<std::string> names = Names(boots[0]);
    // Sorted because the case fixes which options are made and not the order the scan makes them
    // in.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    if (const json *debian = OptionNamed(boots[0], "debian")) {
      EXPECT_TRUE(EndsWith(Ends(debian), "/\\EFI\\debian\\shimx64.efi")) << Ends(debian);
      EXPECT_EQ(debian->at("found_at_step"), 54);
    }
    EXPECT_FALSE(ChangedBootVariables(boots[1])) << "a second boot changes nothing";
    EXPECT_EQ(Names(boots[1]), Names(boots[0]));
  }
}

// ---------------------------------------------------------------- options the OS wrote

TEST_F(LayoutTest, AReinstallLeavesOneOptionUnlessOneIsTheFirmwareUpdater) {
  const std::string tree = Tree("esp", {kUbuntuShim, kUbuntuGrub});
  const std::string ubuntu = Variable("Boot0001", LoadOption("ubuntu", OnSata(0, kUbuntuShim)));
  // Boot0001 and Boot0004 agree in description and path and have no optional data. The one later
  // in BootOrder is deleted and its number leaves the order.
  json boots = Boot(Platform("full", FixedDisk(0, tree)) + ubuntu +
                    Variable("Boot0004", LoadOption("ubuntu", OnSata(0, kUbuntuShim))) + Order({1, 4}));
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_TRUE(Deleted(boots[0], "Boot0004"));
  EXPECT_EQ(boots[0].at("boot_order"), json::array({1}));
  EXPECT_EQ(Names(boots[0]), (std::vector<std::string>{"ubuntu"}));

  // The second half has to start from an empty store, or the deletion just made would carry over.
  fs::remove(dir_ / "nvram");
  boots = Boot(Platform("full", FixedDisk(0, tree)) + ubuntu +
               Variable("Boot0004", LoadOption("ubuntu", OnSata(0, kUbuntuShim), Ucs2Data("\\fwupdx64.efi"))) +
               Order({1, 4}));
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_FALSE(Deleted(boots[0], "Boot0004"));
  EXPECT_EQ(boots[0].at("boot_order"), json::array({1, 4}));
}

TEST_F(LayoutTest, GrubFirstInBootOrderBecomesTheShimOption) {
  const std::string tree = Tree("esp", {kUbuntuShim, kUbuntuGrub, kCorvid});
  const std::string grub = Variable("Boot0001", LoadOption("Ubuntu (grub)", OnSata(0, kUbuntuGrub), {'-', 0}));
  const std::string corvid = Variable("Boot0002", LoadOption("Corvid Linux", OnSata(0, kCorvid)));
  json first = Boot(Platform("full", FixedDisk(0, tree)) + grub + corvid + Order({1, 2}));
  ASSERT_EQ(first.size(), 1u);
  const json *shim = OptionNamed(first[0], "ubuntu");
  ASSERT_NE(shim, nullptr);
  // The option is rewritten in place: the number stays 1 while the description and the file
  // change, so BootOrder still holds for it.
  EXPECT_EQ(shim->at("number"), 1);
  // Only the file at the end was replaced. The port and partition are still those OnSata wrote,
  // with 0x10000 being kEspSectors.
  EXPECT_TRUE(EndsWith(Ends(shim),
                       "Sata(0x0,0xFFFF,0x0)/HD(1,GPT,A7C1E3F5-0B2D-4E69-8F1A-3C5E7B9D0F24,0x800,0x10000)/"
                       "\\EFI\\ubuntu\\shimx64.efi"))
      << Ends(shim);
  EXPECT_FALSE(shim->at("firmware_created").get<bool>()) << "still the OS's option";
  EXPECT_EQ(Names(first[0]), (std::vector<std::string>{"ubuntu", "Corvid Linux"}));

  // Second in BootOrder the grub option stays as it is (and the scan gives
  // the shim an option of its own).
  fs::remove(dir_ / "nvram");
  // The same two options as before; only their order differs, so the position in BootOrder is what
  // decides about the rewrite.
  json second = Boot(Platform("full", FixedDisk(0, tree)) + grub + corvid + Order({2, 1}));
  ASSERT_EQ(second.size(), 1u);
  const json *kept = OptionNamed(second[0], "Ubuntu (grub)");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->at("number"), 1);
  EXPECT_TRUE(EndsWith(Ends(kept), "\\EFI\\ubuntu\\grubx64.efi"));
}

TEST_F(LayoutTest, ADiskMovedToAnotherPortKeepsTheFirmwareOptionAndLosesTheOsWrittenOne) {
  const std::string tree = Tree("esp", {kWindows, kDebianShim, kDebianGrub});
  const std::string debian = Variable("Boot0001", LoadOption("debian", OnSata(0, kDebianShim)));
  // On port 0 the OS's full-path "debian" is there; the scan adds Windows.
  json before = Boot(Platform("full", FixedDisk(0, tree)) + debian + Order({1}));
  ASSERT_EQ(before.size(), 1u);
  const json *windows = OptionNamed(before[0], "Windows Boot Manager");
  ASSERT_NE(windows, nullptr);
  // The number is kept to show later that the option survived the move and was not deleted and
  // made anew under another number.
  const int windowsNumber = windows->at("number");
  EXPECT_EQ(Names(before[0]), (std::vector<std::string>{"debian", "Windows Boot Manager"}));

  // On port 2: the short form still finds Windows; the full path finds
  // nothing and goes, and only the boot after it the scan names Debian's
  // shim again.
  json after = Boot(Platform("full", FixedDisk(2, tree)), 2);
  ASSERT_EQ(after.size(), 2u);
  ASSERT_NE(OptionNamed(after[0], "Windows Boot Manager"), nullptr);
  EXPECT_EQ(OptionNamed(after[0], "Windows Boot Manager")->at("number"), windowsNumber);
  EXPECT_TRUE(Deleted(after[0], "Boot0001"));
  EXPECT_EQ(Names(after[0]), (std::vector<std::string>{"Windows Boot Manager"}));
  const json *scanned = OptionNamed(after[1], "debian");
  ASSERT_NE(scanned, nullptr);
  // Tells the scanned option from the installer's, which had the same description but was not made
  // by the firmware.
  EXPECT_TRUE(scanned->at("firmware_created").get<bool>());
  EXPECT_EQ(scanned->at("found_at_step"), 54);
  EXPECT_EQ(OptionNamed(after[1], "Windows Boot Manager")->at("number"), windowsNumber);
}

TEST_F(LayoutTest, WindowsMovesForwardOnResumeFromHibernation) {
  const std::string tree = Tree("esp", {kWindows, kUbuntuShim});
  // A reinstall's duplicate "ubuntu" is deleted too: the clean-up writes
  // BootOrder only when it deleted something.
  const std::string stored = Variable("Boot0001", LoadOption("ubuntu", OnSata(0, kUbuntuShim))) +
                             Variable("Boot0002", LoadOption("ubuntu", OnSata(0, kUbuntuShim))) +
                             Variable("Boot0003", LoadOption("Windows Boot Manager", OnSata(0, kWindows))) +
                             Order({1, 2, 3});
  json resume = Boot(Platform("s4_resume", FixedDisk(0, tree)) + stored);
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(Names(resume[0]).front(), "Windows Boot Manager");
  // The end reports the option's number and not its position: Windows is still Boot0003 after
  // moving to the front.
  EXPECT_EQ(resume[0].at("end").at("option"), 3);

  fs::remove(dir_ / "nvram");
  json full = Boot(Platform("full", FixedDisk(0, tree)) + stored);
  ASSERT_EQ(full.size(), 1u);
  // The clean-up works in this mode too, so one "ubuntu" is left, but it keeps its place ahead of
  // Windows.
  EXPECT_EQ(Names(full[0]), (std::vector<std::string>{"ubuntu", "Windows Boot Manager"}));
}

// The protected options are saved before the options without a device
// are deleted and restored after.
TEST_F(LayoutTest, WindowsToGoSurvivesThreeBootsWithoutItsStick) {
  const std::string stick = Tree("stick", {kWindows});
  const std::string disk = Tree("esp", {kUbuntuShim});
  // The stick's partition: the first one, from LBA 0x800, to the last
  // usable block of a 32 MiB GPT disk.
  HARDDRIVE_DEVICE_PATH node = {};
  node.PartitionNumber = 1;
  node.PartitionStart = 0x800;
  // A 32 MiB disk has 65536 blocks. The backup GPT takes the last 33, so the last usable one is
  // 65502; from 2048 to there inclusive are 63455 blocks, or 0xF7DF.
  node.PartitionSize = 0xF7DF;
  const EFI_GUID stickPartition = MakeGuid("51D3F5A8-9C1E-4B20-8D3F-5A7C9E1B3D57");
  std::memcpy(node.Signature, &stickPartition, sizeof(stickPartition));
  node.MBRType = 2;
  node.SignatureType = 2;
  const Bytes toGo =
      dp::Append(dp::AsPath(dp::Path({dp::PciRoot(0), dp::Pci(0x14, 0), Usb(3),
                                      dp::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
                                               reinterpret_cast<const uint8_t *>(&node) + 4, sizeof(node) - 4)})),
                 dp::FilePath(dp::Ucs2(kWindows)));
  const std::string stored = Variable("Boot0002", LoadOption("USB Entry for Windows To Go", toGo)) +
                             Variable("Boot0001", LoadOption("ubuntu", OnSata(0, kUbuntuShim))) + Order({2, 1});
  json present = Boot(Platform("full", FixedDisk(0, disk) + Stick(3, stick)) + stored);
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(present[0].at("end").at("option"), 2);

  // The order still starts with 2 on each of these boots, yet option 1 is the one that boots.
  // Three boots in a row show that the saved option survives repeated clean-ups and not just the
  // first.
  json absent = Boot(Platform("full", FixedDisk(0, disk)), 3);
  ASSERT_EQ(absent.size(), 3u);
  for (const json &boot : absent) {
    EXPECT_EQ(boot.at("boot_order"), json::array({2, 1}));
    EXPECT_NE(OptionNamed(boot, "USB Entry for Windows To Go"), nullptr);
    EXPECT_EQ(boot.at("end").at("option"), 1);
  }
  // With the stick back, the option kept in NVRAM works again without being stored a second time.
  json back = Boot(Platform("full", FixedDisk(0, disk) + Stick(3, stick)));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].at("end").at("option"), 2);
}

}  // namespace
