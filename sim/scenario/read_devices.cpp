// The device sections: PCI controllers of each kind (with the drives and
// media behind them), the PS/2 keyboard and host directories.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <type_traits>
#include <variant>

#include "sim/scenario/scenario_reader.h"
#include "sim/storage/disk_builder.h"
#include "sim/storage/gpt.h"

namespace sim::scenario::detail {
namespace {

// Every regular file under a host directory, at the same path from the
// volume's root, in name order so a built volume is the same every time.
// Links are not followed (a tree cannot reach outside its directory) and
// empty directories are not kept; the files read together are held to what
// one built disk may hold.
void ReadTree(const Reader &r, const toml::table &t, const std::string &field, std::vector<storage::FatFile> &files) {
  const fs::path root = r.DirPath(t, "tree", field);
  std::vector<fs::path> found;
  // The walk uses the error_code forms, so an unreadable directory ends the loop and is reported
  // as a scenario error instead of escaping as an exception.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_symlink(ec)) {
      // Needed before going on, so that the walk does not step into a linked directory at the next
      // increment.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (ec) r.Fail(t.get("tree"), field + ".tree", root.string() + ": " + ec.message());
  // The standard leaves the order of directory iteration open; without the sort, two hosts could
  // lay out the same tree differently.
  std::sort(found.begin(), found.end());
  uint64_t total = 0;
  for (const fs::path &path : found) {
    std::u16string volumePath;
    // Rebuilds the path in the volume's form from its parts below the root: with root /t, the file
    // /t/EFI/BOOT/A.EFI becomes \EFI\BOOT\A.EFI.
    for (const fs::path &part : path.lexically_relative(root))
      volumePath += u"\\" + storage::Utf8ToUtf16(part.string());
    std::string error;
    auto bytes = host_io::ReadHostFile(path.string(), host_io::kImageFile, &error);
    if (!bytes) r.Fail(t.get("tree"), field + ".tree", error);
    // Adds up file contents only, not the room the file system itself takes. A total equal to the
    // limit still passes.
    total += bytes->size();
    if (total > host_io::kDiskImage.maxSize)
      r.Fail(t.get("tree"), field + ".tree",
             "the files hold more than a built disk may (" + std::to_string(host_io::kDiskImage.maxSize) + " bytes)");
    files.push_back({std::move(volumePath), std::move(*bytes)});
  }
}

// The files of a partition, and for each file given a `removed_from_boot`
// the boot from which it is gone (by index into the files).
std::vector<storage::FatFile> ReadFiles(const Reader &r, const toml::table &t, const std::string &field,
                                        std::map<size_t, unsigned> &removedFrom) {
  std::vector<storage::FatFile> files;
  // The listed files are stored first, one for each entry and in order, so the index of an entry
  // is also its index in the result. BuildDisk relies on that when it looks up removals.
  auto list = r.Tables(t, "file", field);
  for (size_t i = 0; i < list.size(); ++i) {
    std::string f = fmt::format("{}.file[{}]", field, i);
    r.Keys(*list[i], f, {"path", "host", "hex", "string", "ascii", "removed_from_boot"});
    // Boot 2 is the earliest allowed, so the first disk has every file. A file without the key
    // gets no map entry and stays for good.
    if (list[i]->get("removed_from_boot"))
      removedFrom[i] = static_cast<unsigned>(r.Int(*list[i], "removed_from_boot", f, 2, 2, 1000000));
    auto path = r.Str(*list[i], "path", f);
    // The empty test has to come before the look at the first character.
    if (!path || path->empty() || (*path)[0] != '\\')
      r.Fail(list[i], f + ".path", "expected a path such as \\EFI\\BOOT\\BOOTX64.EFI");
    storage::FatFile file;
    file.path = storage::Utf8ToUtf16(*path);
    // A host file is preferred over inline data. With neither, the file is created empty.
    if (list[i]->get("host")) {
      file.bytes = r.FileBytes(*list[i], "host", f);
    } else if (auto d = r.Data(*list[i], f, false)) {
      file.bytes = std::move(*d);
    }
    files.push_back(std::move(file));
  }
  // Must stay after the loop: files of the tree take the indexes behind the listed ones and so
  // cannot be hit by a removal.
  if (t.get("tree")) ReadTree(r, t, field, files);
  return files;
}

// A built disk, and what it holds from later boots on when files are
// removed from it.
struct BuiltDisk {
  storage::DiskBackingPtr backing;
  std::vector<std::pair<unsigned, storage::DiskBackingPtr>> later;
};

// Builds the disk of the first boot, then one more for each boot at which files vanish. The key
// check runs first, so a misspelt key is reported before any file is read.
BuiltDisk BuildDisk(const Reader &r, const toml::table &b, const std::string &field) {
  r.Keys(b, field, {"size", "block_size", "scheme", "disk_guid", "partition"});
  storage::DiskSpec spec;
  // A built disk is held in memory: no larger than a disk image may be.
  spec.sizeBytes = r.Size(b, "size", field, 64ull << 20, host_io::kDiskImage.maxSize);
  spec.blockSize = static_cast<uint32_t>(r.Int(b, "block_size", field, 512, 512, 4096));
  std::string scheme = r.Str(b, "scheme", field, "gpt");
  if (scheme != "gpt" && scheme != "mbr") r.Fail(b.get("scheme"), field + ".scheme", "expected gpt or mbr");
  spec.scheme = scheme == "gpt" ? storage::PartitionScheme::Gpt : storage::PartitionScheme::Mbr;
  if (auto g = r.Guid(b, "disk_guid", field)) spec.diskGuid = *g;
  auto parts = r.Tables(b, "partition", field);
  // One map for each partition, at the same index as in spec.partitions, going from file index to
  // the boot that removes the file.
  std::vector<std::map<size_t, unsigned>> removedFrom(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string f = fmt::format("{}.partition[{}]", field, i);
    const toml::table &p = *parts[i];
    r.Keys(p, f,
           {"name", "type", "guid", "mbr_type", "bootable", "start_lba", "size", "format", "label", "fat_bits", "file",
            "tree"});
    storage::PartitionSpec ps;
    ps.name = storage::Utf8ToUtf16(r.Str(p, "name", f, "EFI system partition"));
    std::string type = r.Str(p, "type", f, "esp");
    if (type == "esp") {
      ps.typeGuid = storage::kEfiSystemPartitionGuid;
    } else if (type == "basic") {
      ps.typeGuid = storage::kBasicDataPartitionGuid;
      // Only "basic" changes the default MBR type. This has to come before mbr_type is read, which
      // uses the value set so far as its fallback and can still override it.
      ps.mbrType = 0x0C;
    } else if (auto g = Reader::ParseGuid(type)) {
      ps.typeGuid = *g;
    } else {
      r.Fail(p.get("type"), f + ".type", "expected esp, basic or a partition type GUID");
    }
    // Without the key the partition keeps the GUID its structure starts with.
    if (auto g = r.Guid(p, "guid", f)) ps.uniqueGuid = *g;
    ps.mbrType = static_cast<uint8_t>(r.Int(p, "mbr_type", f, ps.mbrType, 1, 255));
    ps.bootable = r.Bool(p, "bootable", f, false);
    ps.startLba = static_cast<uint64_t>(r.Int(p, "start_lba", f, 0, 0, INT64_MAX));
    ps.sizeBytes = r.Size(p, "size", f, 0, host_io::kDiskImage.maxSize);
    ps.format = r.Bool(p, "format", f, true);
    ps.fat.label = r.Str(p, "label", f, "NO NAME");
    ps.fat.fatBits = static_cast<int>(r.Int(p, "fat_bits", f, 0, 0, 32));
    // The range check above lets any number up to 32 through, so this narrows it to real FAT
    // widths. 0 passes as well, as it stands for a key left out.
    if (ps.fat.fatBits != 0 && ps.fat.fatBits != 12 && ps.fat.fatBits != 16 && ps.fat.fatBits != 32)
      r.Fail(p.get("fat_bits"), f + ".fat_bits", "expected 12, 16 or 32");
    ps.files = ReadFiles(r, p, f, removedFrom[i]);
    spec.partitions.push_back(std::move(ps));
  }
  std::string error;
  BuiltDisk built;
  // Every partition has to be in the specification by now, since the builder takes the disk as a
  // whole. A null result means failure, with the reason in error.
  built.backing = storage::BuildSparseDisk(spec, &error);
  if (!built.backing) r.Fail(&b, field, error);
  // One disk per boot from which a file is gone, without the files gone by then.
  std::set<unsigned> boots;
  for (const auto &removed : removedFrom)
    for (const auto &[file, boot] : removed) boots.insert(boot);
  // A set gives each boot once and in rising order. With one file removed at boot 2 and another at
  // boot 4, two disks are built: the first lacks one file, the second lacks both.
  for (unsigned boot : boots) {
    // Starts again from the full specification each time. That keeps the file indexes equal to the
    // keys of removedFrom, and lets files be moved out of the copy without harming the original.
    storage::DiskSpec later = spec;
    for (size_t i = 0; i < later.partitions.size(); ++i) {
      std::vector<storage::FatFile> kept;
      // A file stays if it has no removal or a later one: on the disk for boot 2, a file removed
      // at boot 3 is kept and one removed at boot 2 is dropped.
      for (size_t j = 0; j < later.partitions[i].files.size(); ++j)
        if (auto gone = removedFrom[i].find(j); gone == removedFrom[i].end() || gone->second > boot)
          kept.push_back(std::move(later.partitions[i].files[j]));
      later.partitions[i].files = std::move(kept);
    }
    storage::DiskBackingPtr disk = storage::BuildSparseDisk(later, &error);
    if (!disk) r.Fail(&b, field, error);
    // Appended in rising boot order, which follows from the order of the set.
    built.later.emplace_back(boot, std::move(disk));
  }
  return built;
}

// A drive's medium: an image file, a built disk, or nothing (empty drive).
devices::Media ReadMedia(const Reader &r, const toml::table &t, const std::string &field, uint32_t blockSize) {
  devices::Media m;
  // The fallback comes from the kind of drive: ReadSata passes 2048 for an ATAPI drive and 512 for
  // a disk.
  m.blockSize = static_cast<uint32_t>(r.Int(t, "block_size", field, blockSize, 512, 4096));
  m.removable = r.Bool(t, "removable", field, false);
  m.serial = r.Str(t, "serial", field, m.serial);
  m.model = r.Str(t, "model", field, m.model);
  const toml::table *build = r.Table(t, "build", field);
  bool empty = r.Bool(t, "empty", field, false);
  // Counts the sources named, and only a count of 1 is valid. An image together with a build gives
  // 2, and "empty = false" alone gives 0; both are refused.
  int sources = (t.get("image") ? 1 : 0) + (build ? 1 : 0) + (empty ? 1 : 0);
  if (sources != 1) r.Fail(&t, field, "give exactly one of image, build or empty = true");
  // Bytes the reader already has for this image are used in place of the host file. A null pointer
  // here leads to opening the path in the next branch.
  if (const auto *bytes = t.get("image") ? r.Provided(t, "image", field) : nullptr) {
    // The two ways of opening take opposite flags: this one is told whether the disk is read-only,
    // OpenImageFile whether it is writable. Hence the negation here and none below.
    m.backing = storage::MakeMemoryDisk(*bytes, !r.Bool(t, "writable", field, false));
  } else if (t.get("image")) {
    auto path = r.HostPath(t, "image", field);
    std::string error;
    m.backing = storage::OpenImageFile(path.string(), r.Bool(t, "writable", field, false), &error);
    if (!m.backing) r.Fail(t.get("image"), field + ".image", error);
  } else if (build) {
    BuiltDisk built = BuildDisk(r, *build, field + ".build");
    m.backing = std::move(built.backing);
    // These are the disks for later boots. They are set for a built disk only, since an image file
    // has no per-file removals.
    m.laterContents = std::move(built.later);
  }
  if (const toml::node *n = t.get("fail_reads_from")) {
    // A fault of the medium: there must be one, and the block on it.
    const uint64_t block = static_cast<uint64_t>(r.Int(t, "fail_reads_from", field, 0, 0, INT64_MAX));
    if (!m.backing) r.Fail(n, field + ".fail_reads_from", "an empty drive has no blocks to fail");
    // Whole blocks of the drive's own block size: 64 MiB at 512 bytes gives 131072 blocks, so
    // 131071 is the last one that may be named.
    const uint64_t blocks = m.backing->Size() / m.blockSize;
    if (block >= blocks)
      r.Fail(n, field + ".fail_reads_from", fmt::format("beyond the medium's last block ({})", blocks - 1));
    // Wraps the backing and replaces it. The limit is a byte offset, and the product cannot
    // overflow because the block was just shown to lie on the medium.
    m.backing = storage::FailReadsFrom(m.backing, block * m.blockSize);
  }
  return m;
}

// From which boot on a removable medium is gone (a key of removable drives).
void ReadRemoval(const Reader &r, const toml::table &t, const std::string &field, devices::Media &media) {
  if (!t.get("removed_from_boot")) return;
  // Boot 2 is the lowest value, so the medium is always there for the first boot.
  media.removedFromBoot = static_cast<unsigned>(r.Int(t, "removed_from_boot", field, 2, 2, 1000000));
}

// From which boot on a SATA drive holds another disk of the same contents:
// only its serial number tells them apart.
void ReadExchange(const Reader &r, const toml::table &t, const std::string &field, devices::Media &media) {
  const toml::node *from = t.get("exchanged_from_boot");
  const toml::node *serial = t.get("exchanged_serial");
  if (from == nullptr && serial == nullptr) return;
  // The error points at the key that was given and names the one that is missing, as a missing key
  // has no place in the file.
  if (from == nullptr || serial == nullptr)
    r.Fail(from ? from : serial, field + (from ? ".exchanged_serial" : ".exchanged_from_boot"),
           "give both exchanged_from_boot and exchanged_serial");
  media.exchangedFromBoot = static_cast<unsigned>(r.Int(t, "exchanged_from_boot", field, 2, 2, 1000000));
  media.exchangedSerial = *r.Str(t, "exchanged_serial", field);
  if (media.exchangedSerial.empty() || media.exchangedSerial.size() > 20)
    r.Fail(serial, field + ".exchanged_serial", "1 to 20 characters (ATA IDENTIFY words 10 to 19)");
  // Compares with the serial ReadMedia stored, so that function has to run before this one. With
  // equal serials nothing would show that the disk was exchanged.
  if (media.exchangedSerial == media.serial)
    r.Fail(serial, field + ".exchanged_serial", "the same as the serial of the disk it replaces");
}

// A platform that cannot exist is refused: one SATA port holds one disk, one
// USB port one device, one PCI address one function. Otherwise two options
// would name one path and one device would be tried twice.
template <typename Attached>
void CheckPortFree(const Reader &r, const toml::table &entry, const std::string &field, unsigned port,
                   const std::vector<Attached> &earlier, const char *what) {
  // Has to be called before the new entry is added, or it would find its own port. Attached can be
  // any type with a port member.
  for (size_t j = 0; j < earlier.size(); ++j)
    if (earlier[j].port == port)
      r.Fail(entry.get("port") ? entry.get("port") : &entry, field + ".port",
             fmt::format("port {} already holds {} (entry {})", port, what, j));
}

void CheckPciAddressFree(const Reader &r, const toml::table &entry, const std::string &field,
                         const ControllerSpec &controller, const std::vector<ControllerSpec> &earlier) {
  // Reduces any kind of controller to bus, device and function so that they can be compared. Only
  // the generic PCI kind carries a bus number; the others count as bus 0.
  auto address = [](const ControllerSpec &c) {
    return std::visit(
        [](const auto &spec) {
          unsigned bus = 0;
          if constexpr (std::is_same_v<std::decay_t<decltype(spec)>, GenericPciSpec>) bus = spec.bus;
          return std::array<unsigned, 3>{bus, spec.device, spec.function};
        },
        c);
  };
  // Two SATA entries without a location both land on 0:17.0, for instance, so the second is
  // refused; the numbers in the message are hexadecimal.
  const auto at = address(controller);
  for (const ControllerSpec &other : earlier)
    if (address(other) == at)
      r.Fail(entry.get("device") ? entry.get("device") : &entry, field + ".device",
             fmt::format("PCI address {:X}:{:X}.{:X} already holds another controller", at[0], at[1], at[2]));
}

// What every controller entry has, read before its keys are checked.
void ReadCommon(const Reader &r, const toml::table &t, const std::string &field, PciCommonSpec &c, bool embedded) {
  c.name = storage::Utf8ToUtf16(r.Str(t, "name", field, ""));
  // The caller gives the default: an NVMe controller counts as an add-in part, the other kinds as
  // built in.
  c.embedded = r.Bool(t, "embedded", field, embedded);
  // Without the key the ROM stays as the structure has it, and no file is read.
  if (t.get("rom")) c.rom = r.FileBytes(t, "rom", field);
  c.romEmbedded = r.Bool(t, "rom_embedded", field, false);
}

// Where the controller sits; the defaults are where its kind usually does.
void ReadLocation(const Reader &r, const toml::table &t, const std::string &field, PciCommonSpec &c, int64_t device,
                  int64_t function) {
  // The defaults come from the caller, while the ranges are those of a PCI address: 32 devices
  // with 8 functions each.
  c.device = static_cast<uint8_t>(r.Int(t, "device", field, device, 0, 31));
  c.function = static_cast<uint8_t>(r.Int(t, "function", field, function, 0, 7));
}

SataSpec ReadSata(const Reader &r, const toml::table &t, const std::string &field) {
  SataSpec s;
  ReadCommon(r, t, field, s, true);
  r.Keys(t, field, {"mode", "disk"}, {kPciKeys});
  ReadLocation(r, t, field, s, 0x17, 0);
  std::string mode = r.Str(t, "mode", field, "ahci");
  if (mode != "ahci" && mode != "ide") r.Fail(t.get("mode"), field + ".mode", "expected ahci or ide");
  s.ideMode = mode == "ide";
  auto disks = r.Tables(t, "disk", field);
  for (size_t i = 0; i < disks.size(); ++i) {
    std::string f = fmt::format("{}.disk[{}]", field, i);
    r.Keys(*disks[i], f, {"port", "atapi", "removable", "removed_from_boot", "exchanged_from_boot", "exchanged_serial"},
           {kMediaKeys});
    devices::SataPortSpec port;
    // The default port is the index of the entry. If the first disk is put on port 1 and the
    // second has no port, both end on 1 and the second is refused by the check below.
    port.port = static_cast<uint16_t>(r.Int(*disks[i], "port", f, static_cast<int64_t>(i), 0, 31));
    port.atapi = r.Bool(*disks[i], "atapi", f, false);
    // ATAPI must be known first, as it decides the default block size. The two readers after this
    // one change the same media, and ReadExchange needs its serial.
    port.media = ReadMedia(r, *disks[i], f, port.atapi ? 2048 : 512);
    ReadRemoval(r, *disks[i], f, port.media);
    ReadExchange(r, *disks[i], f, port.media);
    CheckPortFree(r, *disks[i], f, port.port, s.ports, "a disk");
    s.ports.push_back(std::move(port));
  }
  return s;
}

NvmeSpec ReadNvme(const Reader &r, const toml::table &t, const std::string &field) {
  NvmeSpec s;
  ReadCommon(r, t, field, s, false);
  r.Keys(t, field, {"serial", "model", "namespace"}, {kPciKeys});
  ReadLocation(r, t, field, s, 0x1D, 0);
  s.serial = r.Str(t, "serial", field, s.serial);
  s.model = r.Str(t, "model", field, s.model);
  auto list = r.Tables(t, "namespace", field);
  for (size_t i = 0; i < list.size(); ++i) {
    std::string f = fmt::format("{}.namespace[{}]", field, i);
    r.Keys(*list[i], f, {"id", "eui64"}, {kMediaKeys});
    devices::NvmeNamespaceSpec ns;
    // Namespace numbers start at 1, so the default is the index plus one. The upper limit leaves
    // out 0xFFFFFFFF, which NVMe reserves to address all namespaces.
    ns.namespaceId = static_cast<uint32_t>(r.Int(*list[i], "id", f, static_cast<int64_t>(i + 1), 1, 0xFFFFFFFE));
    // TOML integers are signed, so the identifier can use at most 63 bits.
    ns.eui64 = static_cast<uint64_t>(r.Int(*list[i], "eui64", f, 0, 0, INT64_MAX));
    ns.media = ReadMedia(r, *list[i], f, 512);
    s.namespaces.push_back(std::move(ns));
  }
  return s;
}

UsbHostSpec ReadUsb(const Reader &r, const toml::table &t, const std::string &field) {
  UsbHostSpec s;
  ReadCommon(r, t, field, s, true);
  r.Keys(t, field, {"type", "device_at", "root_port"}, {kPciKeys});
  std::string type = r.Str(t, "type", field, "xhci");
  if (type != "xhci" && type != "ehci") r.Fail(t.get("type"), field + ".type", "expected xhci or ehci");
  s.ehci = type == "ehci";
  // The root port is set only if the key is there, and the choice of default location below
  // depends on that.
  if (const toml::node *port = t.get("root_port")) {
    s.rootPort = static_cast<uint8_t>(r.Int(t, "root_port", field, 0x1C, 0, 31));
    // Behind the port the controller is the one function of its bus.
    if (t.get("device") || t.get("function"))
      r.Fail(port, field + ".root_port",
             "a controller behind a root port is 0.0 of its bus; give no device or function");
  }
  // Behind a root port the device must be 0. Otherwise the default depends on the kind, 0x1A for
  // EHCI and 0x14 for xHCI, so the type has to be read before this.
  ReadLocation(r, t, field, s, s.rootPort ? 0 : (s.ehci ? 0x1A : 0x14), 0);
  auto list = r.Tables(t, "device_at", field);
  for (size_t i = 0; i < list.size(); ++i) {
    std::string f = fmt::format("{}.device_at[{}]", field, i);
    r.Keys(*list[i], f,
           {"port", "kind", "vendor_id", "product_id", "manufacturer", "product", "serial_number", "removed_from_boot"},
           {kMediaKeys});
    devices::UsbDeviceSpec d;
    // USB ports count from 1, so the first entry without a port sits on port 1, not 0.
    d.port = static_cast<uint8_t>(r.Int(*list[i], "port", f, static_cast<int64_t>(i + 1), 1, 255));
    std::string k = r.Str(*list[i], "kind", f, "storage");
    if (k != "storage" && k != "keyboard") r.Fail(list[i]->get("kind"), f + ".kind", "expected storage or keyboard");
    // Has to be known before the strings below, whose defaults differ: a keyboard has another
    // product name and no serial number.
    d.keyboard = k == "keyboard";
    d.vendorId = static_cast<uint16_t>(r.Int(*list[i], "vendor_id", f, d.vendorId, 0, 0xFFFF));
    d.productId = static_cast<uint16_t>(r.Int(*list[i], "product_id", f, d.productId, 0, 0xFFFF));
    d.manufacturer = storage::Utf8ToUtf16(r.Str(*list[i], "manufacturer", f, "Simulated"));
    d.product = storage::Utf8ToUtf16(r.Str(*list[i], "product", f, d.keyboard ? "USB Keyboard" : "USB Flash Drive"));
    d.serialNumber =
        storage::Utf8ToUtf16(r.Str(*list[i], "serial_number", f, d.keyboard ? "" : "4C530001230811116184"));
    // A keyboard has no medium, so none is asked for. For storage, ReadMedia insists on exactly
    // one source.
    if (!d.keyboard) {
      d.media = ReadMedia(r, *list[i], f, 512);
      // Overrides whatever the "removable" key said: a USB drive always counts as removable.
      d.media.removable = true;
    }
    // Also applies to a keyboard: the boot of its removal is kept in the media structure although
    // that holds no medium.
    ReadRemoval(r, *list[i], f, d.media);
    CheckPortFree(r, *list[i], f, d.port, s.devices, "a device");
    s.devices.push_back(std::move(d));
  }
  return s;
}

NicSpec ReadNic(const Reader &r, const toml::table &t, const std::string &field) {
  NicSpec s;
  ReadCommon(r, t, field, s, true);
  r.Keys(t, field, {"mac", "pxe_ipv4", "pxe_ipv6", "http", "http_uri", "boot_image"}, {kPciKeys});
  ReadLocation(r, t, field, s, 0x1F, 6);
  // Read without a fallback, so a missing key gives an empty optional and the address keeps its
  // initial value.
  if (auto mac = r.Str(t, "mac", field)) {
    unsigned b[6];
    // Six conversions must succeed: 00:15:5D:01:02:03 gives 6 and stores 0x5D in the third byte,
    // while 00:15:5D stops at 3 and is refused. At most two hex digits are read for a byte, so
    // each value fits the cast below.
    if (std::sscanf(mac->c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
      r.Fail(t.get("mac"), field + ".mac", "expected a MAC address such as 00:15:5D:01:02:03");
    for (int i = 0; i < 6; ++i) s.mac[i] = static_cast<uint8_t>(b[i]);
  }
  s.network.pxeIpv4 = r.Bool(t, "pxe_ipv4", field, true);
  s.network.pxeIpv6 = r.Bool(t, "pxe_ipv6", field, false);
  s.network.http = r.Bool(t, "http", field, false);
  s.network.httpUri = r.Str(t, "http_uri", field, s.network.httpUri);
  if (t.get("boot_image")) s.network.image = r.FileBytes(t, "boot_image", field);
  return s;
}

DisplaySpec ReadDisplay(const Reader &r, const toml::table &t, const std::string &field) {
  DisplaySpec s;
  ReadCommon(r, t, field, s, true);
  r.Keys(t, field, {"width", "height", "outputs"}, {kPciKeys});
  // Uses the embedded flag, so ReadCommon has to come first: a built-in display defaults to device
  // 2, an add-in card to device 1.
  ReadLocation(r, t, field, s, s.embedded ? 0x02 : 0x01, 0);
  s.width = static_cast<uint32_t>(r.Int(t, "width", field, 1024, 320, 8192));
  s.height = static_cast<uint32_t>(r.Int(t, "height", field, 768, 200, 8192));
  if (const toml::node *n = t.get("outputs")) {
    const toml::array *a = n->as_array();
    // An empty list is refused; to have no outputs listed, leave the key out. The integer test
    // makes the dereference in the loop valid.
    if (!a || a->empty() || a->size() > 8 || !a->is_homogeneous<int64_t>())
      r.Fail(n, Reader::Join(field, "outputs"), "must be a list of 1 to 8 _ADR values");
    for (const toml::node &e : *a) {
      const int64_t adr = *e.value<int64_t>();
      // The value is kept as 64 bits until checked. An address with the top bit set, such as
      // 0x80010100, is positive here and fits in the unsigned type.
      if (adr < 0 || adr > 0xFFFFFFFF) r.Fail(&e, Reader::Join(field, "outputs"), "an _ADR value is 32 bits");
      // Searches the outputs taken so far; with at most 8 of them a linear search is enough.
      if (std::find(s.outputs.begin(), s.outputs.end(), static_cast<uint32_t>(adr)) != s.outputs.end())
        r.Fail(&e, Reader::Join(field, "outputs"), "two outputs with one _ADR value");
      s.outputs.push_back(static_cast<uint32_t>(adr));
    }
  }
  return s;
}

GenericPciSpec ReadPci(const Reader &r, const toml::table &t, const std::string &field) {
  GenericPciSpec s;
  ReadCommon(r, t, field, s, true);
  r.Keys(t, field, {"bus", "vendor_id", "device_id", "class"}, {kPciKeys});
  // The default is 0:0.0, so a second entry needs a location of its own or the address check
  // refuses it.
  ReadLocation(r, t, field, s, 0, 0);
  s.bus = static_cast<uint8_t>(r.Int(t, "bus", field, 0, 0, 255));
  s.vendorId = static_cast<uint16_t>(r.Int(t, "vendor_id", field, 0x8086, 0, 0xFFFF));
  s.deviceId = static_cast<uint16_t>(r.Int(t, "device_id", field, 0, 0, 0xFFFF));
  if (const toml::node *cls = t.get("class")) {
    const toml::array *a = cls->as_array();
    // Both the length and the type are checked here, so the three reads below find integers and
    // their fallback of 0 is not used.
    if (!a || a->size() != 3 || !a->is_homogeneous<int64_t>())
      r.Fail(cls, field + ".class", "expected [base, sub, interface]");
    s.baseClass = static_cast<uint8_t>((*a)[0].value_or<int64_t>(0));
    s.subClass = static_cast<uint8_t>((*a)[1].value_or<int64_t>(0));
    s.progIf = static_cast<uint8_t>((*a)[2].value_or<int64_t>(0));
  }
  return s;
}

// Every [[key]] entry of one controller kind, in file order.
template <typename ReadOne>
void ReadControllers(const Reader &r, const toml::table &root, const char *key, ReadOne readOne, Scenario &out) {
  auto list = r.Tables(root, key, "");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string field = fmt::format("{}[{}]", key, i);
    ControllerSpec controller = readOne(r, *list[i], field);
    // Compares with every controller read so far, whatever its kind, so a network card can clash
    // with a SATA controller from another section. Which of the two is reported depends on the
    // order in which the sections are read.
    CheckPciAddressFree(r, *list[i], field, controller, out.controllers);
    out.controllers.push_back(std::move(controller));
  }
}

}  // namespace

void ReadPciSection(const Reader &r, const toml::table &root, Scenario &out) {
  ReadControllers(r, root, "pci", ReadPci, out);
}
void ReadSataSection(const Reader &r, const toml::table &root, Scenario &out) {
  ReadControllers(r, root, "sata", ReadSata, out);
}
void ReadNvmeSection(const Reader &r, const toml::table &root, Scenario &out) {
  ReadControllers(r, root, "nvme", ReadNvme, out);
}
void ReadUsbSection(const Reader &r, const toml::table &root, Scenario &out) {
  ReadControllers(r, root, "usb", ReadUsb, out);
}
void ReadNicSection(const Reader &r, const toml::table &root, Scenario &out) {
  ReadControllers(r, root, "nic", ReadNic, out);
}
void ReadDisplaySection(const Reader &r, const toml::table &root, Scenario &out) {
  ReadControllers(r, root, "display", ReadDisplay, out);
}

void ReadKeyboard(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *k = r.Table(root, "keyboard", "");
  if (!k) return;
  r.Keys(*k, "keyboard", {"ps2"});
  // The section alone does not add a keyboard; "ps2" must be set to true.
  out.ps2Keyboard = r.Bool(*k, "ps2", "keyboard", false);
}

void ReadIsaBridge(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "isa_bridge", "");
  if (!t) return;
  const std::string f = "isa_bridge";
  r.Keys(*t, f, {"device", "function", "floppy", "keyboard", "mouse"});
  IsaBridgeSpec spec;
  spec.keyboard = r.Bool(*t, "keyboard", f, false);
  spec.mouse = r.Bool(*t, "mouse", f, false);
  // The structure's own location is the fallback, so a bridge without the keys sits where
  // IsaBridgeSpec puts it.
  spec.device = static_cast<uint8_t>(r.Int(*t, "device", f, spec.device, 0, 31));
  spec.function = static_cast<uint8_t>(r.Int(*t, "function", f, spec.function, 0, 7));
  // The bridge is not a ControllerSpec, so its location is put into a generic one, on bus 0, just
  // for the check. It is not added to the list, so the controller sections have to be read before
  // this one.
  GenericPciSpec asController;
  asController.device = spec.device;
  asController.function = spec.function;
  CheckPciAddressFree(r, *t, f, asController, out.controllers);
  // An absent table means no floppy controller at all, which differs from one given with "drive =
  // false".
  if (const toml::table *floppy = r.Table(*t, "floppy", f)) {
    const std::string ff = f + ".floppy";
    r.Keys(*floppy, ff, {"id", "drive"});
    devices::FloppySpec fs;
    const std::string id = r.Str(*floppy, "id", ff, "PNP0604");
    if (id == "PNP0604") {
      // The number is the four digits of the name read as hexadecimal, so PNP0604 becomes 0x0604.
      fs.pnpId = 0x0604;
    } else if (id == "PNP0700") {
      fs.pnpId = 0x0700;
    } else {
      r.Fail(floppy->get("id"), ff + ".id", "expected PNP0604 or PNP0700");
    }
    fs.drive = r.Bool(*floppy, "drive", ff, true);
    spec.floppy = fs;
  }
  out.isaBridge = spec;
}

void ReadConsoleDrivers(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "console_drivers", "");
  if (!t) return;
  r.Keys(*t, "console_drivers", {"err_out_dev"});
  // A section without the key sets true; without the section the scenario's own default stays.
  out.consoleDrivers.errOutDev = r.Bool(*t, "err_out_dev", "console_drivers", true);
}

void ReadHostDirectories(const Reader &r, const toml::table &root, Scenario &out) {
  auto dirs = r.Tables(root, "host_directory", "");
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::string f = fmt::format("host_directory[{}]", i);
    r.Keys(*dirs[i], f, {"path"});
    // The path goes through the reader's directory lookup before it is stored, and the directories
    // keep the order of the list.
    fs::path p = r.DirPath(*dirs[i], "path", f);
    out.hostDirectories.push_back(p.string());
  }
}

}  // namespace sim::scenario::detail
