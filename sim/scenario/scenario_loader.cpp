// Reads a scenario file with toml++ into a Scenario. Every value is checked
// where it is read, and a problem names the file, the line and the field.
#include <toml++/toml.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "sim/host_io/file_reader.h"
#include "sim/image/pe_builder.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/spi_flash_section.h"
#include "sim/scenario/usb_stack_section.h"
#include "sim/storage/disk_builder.h"
#include "sim/storage/gpt.h"
#include "sim/storage/volume.h"

namespace sim::scenario {
namespace {

namespace fs = std::filesystem;

struct Bad {
  size_t line;
  std::string field;
  std::string message;
};

class Reader {
 public:
  Reader(fs::path base, const LoadOptions &options) : base_(std::move(base)), options_(options) {}

  // Bytes given in memory for a name as written in the file, if any.
  const std::vector<uint8_t> *Provided(const toml::table &t, const char *key, const std::string &field) const {
    auto s = Str(t, key, field);
    if (!s) return nullptr;
    auto it = options_.files.find(*s);
    return it == options_.files.end() ? nullptr : &it->second;
  }

  [[noreturn]] void Fail(const toml::node *node, const std::string &field, const std::string &message) const {
    size_t line = node ? node->source().begin.line : 0;
    throw Bad{line, field, message};
  }

  // Unknown keys are refused so a misspelt key is not silently ignored.
  void Keys(const toml::table &t, const std::string &field, std::initializer_list<const char *> allowed) const {
    for (auto &&[k, v] : t) {
      bool ok = false;
      for (const char *a : allowed) ok = ok || k.str() == a;
      if (!ok) Fail(&v, Join(field, std::string(k.str())), "unknown key");
    }
  }
  static std::string Join(const std::string &field, const std::string &key) {
    return field.empty() ? key : field + "." + key;
  }

  const toml::table *Table(const toml::table &t, const char *key, const std::string &field) const {
    const toml::node *n = t.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) Fail(n, Join(field, key), "expected a table");
    return n->as_table();
  }
  std::vector<const toml::table *> Tables(const toml::table &t, const char *key, const std::string &field) const {
    std::vector<const toml::table *> out;
    const toml::node *n = t.get(key);
    if (!n) return out;
    if (!n->is_array_of_tables())
      Fail(n, Join(field, key), "expected an array of tables ([[" + std::string(key) + "]])");
    for (auto &e : *n->as_array()) out.push_back(e.as_table());
    return out;
  }
  int64_t Int(const toml::table &t, const char *key, const std::string &field, int64_t def, int64_t min,
              int64_t max) const {
    const toml::node *n = t.get(key);
    if (!n) return def;
    auto v = n->value<int64_t>();
    if (!n->is_integer() || !v) Fail(n, Join(field, key), "expected an integer");
    if (*v < min || *v > max) Fail(n, Join(field, key), fmt::format("must be between {} and {}", min, max));
    return *v;
  }
  bool Bool(const toml::table &t, const char *key, const std::string &field, bool def) const {
    const toml::node *n = t.get(key);
    if (!n) return def;
    if (!n->is_boolean()) Fail(n, Join(field, key), "expected true or false");
    return n->as_boolean()->get();
  }
  std::optional<std::string> Str(const toml::table &t, const char *key, const std::string &field) const {
    const toml::node *n = t.get(key);
    if (!n) return std::nullopt;
    if (!n->is_string()) Fail(n, Join(field, key), "expected a string");
    return n->as_string()->get();
  }
  std::string Str(const toml::table &t, const char *key, const std::string &field, std::string def) const {
    auto s = Str(t, key, field);
    return s ? *s : def;
  }
  // Sizes: an integer count of bytes or "64MiB", "512KiB", "2GiB".
  uint64_t Size(const toml::table &t, const char *key, const std::string &field, uint64_t def) const {
    const toml::node *n = t.get(key);
    if (!n) return def;
    if (n->is_integer()) {
      int64_t v = n->as_integer()->get();
      if (v < 0) Fail(n, Join(field, key), "must not be negative");
      return static_cast<uint64_t>(v);
    }
    if (!n->is_string()) Fail(n, Join(field, key), "expected a size such as 64MiB");
    const std::string &s = n->as_string()->get();
    size_t used = 0;
    uint64_t v = 0;
    try {
      v = std::stoull(s, &used);
    } catch (...) {
      Fail(n, Join(field, key), "expected a size such as 64MiB");
    }
    std::string unit = s.substr(used);
    uint64_t mult = unit.empty() || unit == "B" ? 1
                    : unit == "KiB"             ? 1ull << 10
                    : unit == "MiB"             ? 1ull << 20
                    : unit == "GiB"             ? 1ull << 30
                                                : 0;
    if (mult == 0) Fail(n, Join(field, key), "unknown unit '" + unit + "' (B, KiB, MiB, GiB)");
    if (v > UINT64_MAX / mult) Fail(n, Join(field, key), "too large");
    return v * mult;
  }
  static std::optional<EFI_GUID> ParseGuid(const std::string &s) {
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    auto hex = [&](size_t at, size_t n) -> std::optional<uint64_t> {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        char c = s[at + i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<uint64_t>(d);
      }
      return v;
    };
    EFI_GUID g{};
    auto a = hex(0, 8), b = hex(9, 4), c = hex(14, 4);
    if (!a || !b || !c) return std::nullopt;
    g.Data1 = static_cast<UINT32>(*a);
    g.Data2 = static_cast<UINT16>(*b);
    g.Data3 = static_cast<UINT16>(*c);
    size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
      auto d = hex(pos[i], 2);
      if (!d) return std::nullopt;
      g.Data4[i] = static_cast<UINT8>(*d);
    }
    return g;
  }
  std::optional<EFI_GUID> Guid(const toml::table &t, const char *key, const std::string &field) const {
    auto s = Str(t, key, field);
    if (!s) return std::nullopt;
    if (*s == "global") return EFI_GLOBAL_VARIABLE;
    if (*s == "image_security") return EFI_IMAGE_SECURITY_DATABASE_GUID;
    if (*s == "setup") return kSetupVariableGuid;
    auto g = ParseGuid(*s);
    if (!g) Fail(t.get(key), Join(field, key), "expected a GUID such as 8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
    return g;
  }
  EFI_GUID RequiredGuid(const toml::table &t, const char *key, const std::string &field) const {
    auto g = Guid(t, key, field);
    if (!g) Fail(&t, Join(field, key), "missing");
    return *g;
  }
  fs::path HostPath(const toml::table &t, const char *key, const std::string &field) const {
    std::string s = *Str(t, key, field);
    fs::path p = fs::path(s).is_absolute() ? fs::path(s) : base_ / s;
    std::error_code ec;
    // What else it may be (a directory, a FIFO) the file reader says.
    if (!fs::exists(p, ec)) Fail(t.get(key), Join(field, key), "no such file: " + p.string());
    return p;
  }
  fs::path DirPath(const toml::table &t, const char *key, const std::string &field) const {
    auto s = Str(t, key, field);
    if (!s) Fail(&t, Join(field, key), "missing");
    fs::path p = fs::path(*s).is_absolute() ? fs::path(*s) : base_ / *s;
    std::error_code ec;
    if (!fs::is_directory(p, ec)) Fail(t.get(key), Join(field, key), "no such directory: " + p.string());
    return p;
  }
  std::vector<uint8_t> FileBytes(const toml::table &t, const char *key, const std::string &field,
                                 const host_io::FileKind &kind = host_io::kImageFile) const {
    if (const auto *bytes = Provided(t, key, field)) return *bytes;
    fs::path p = HostPath(t, key, field);
    std::string error;
    auto bytes = host_io::ReadHostFile(p.string(), kind, &error);
    if (!bytes) Fail(t.get(key), Join(field, key), error);
    return std::move(*bytes);
  }
  // A payload given one way out of: hex, file, string (UCS-2 with NUL),
  // ascii (with NUL), u8/u16/u32/u64 (little endian).
  // Strings end in a NUL for variables (as firmware stores them) but not
  // for file contents.
  std::optional<std::vector<uint8_t>> Data(const toml::table &t, const std::string &field,
                                           bool terminateStrings = true) const {
    std::vector<uint8_t> out;
    int given = 0;
    if (auto h = Str(t, "hex", field)) {
      ++given;
      std::string digits;
      for (char c : *h)
        if (!std::isspace(static_cast<unsigned char>(c)) && c != ':' && c != ',') digits.push_back(c);
      if (digits.size() % 2) Fail(t.get("hex"), Join(field, "hex"), "odd number of hex digits");
      for (size_t i = 0; i < digits.size(); i += 2) {
        char *end = nullptr;
        std::string pair = digits.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end) Fail(t.get("hex"), Join(field, "hex"), "not a hex digit in '" + pair + "'");
        out.push_back(static_cast<uint8_t>(v));
      }
    }
    if (t.get("file")) {
      ++given;
      out = FileBytes(t, "file", field);
    }
    if (auto s = Str(t, "string", field)) {
      ++given;
      for (char16_t c : storage::Utf8ToUtf16(*s))
        out.push_back(static_cast<uint8_t>(c)), out.push_back(static_cast<uint8_t>(c >> 8));
      if (terminateStrings) {
        out.push_back(0);
        out.push_back(0);
      }
    }
    if (auto s = Str(t, "ascii", field)) {
      ++given;
      out.assign(s->begin(), s->end());
      if (terminateStrings) out.push_back(0);
    }
    struct W {
      const char *key;
      int bytes;
    } widths[] = {{"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}};
    for (auto w : widths) {
      if (!t.get(w.key)) continue;
      ++given;
      int64_t max = w.bytes == 8 ? INT64_MAX : (int64_t{1} << (8 * w.bytes)) - 1;
      uint64_t v = static_cast<uint64_t>(Int(t, w.key, field, 0, 0, max));
      out.clear();
      for (int i = 0; i < w.bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    if (given > 1) Fail(&t, field, "give the data one way only (hex, file, string, ascii, u8..u64)");
    if (given == 0) return std::nullopt;
    return out;
  }

 private:
  fs::path base_;
  const LoadOptions &options_;
};

EFI_BOOT_MODE BootModeNamed(const Reader &r, const toml::table &t, const std::string &field) {
  static const std::pair<const char *, EFI_BOOT_MODE> names[] = {
      {"full", BOOT_WITH_FULL_CONFIGURATION},
      {"minimal", BOOT_WITH_MINIMAL_CONFIGURATION},
      {"no_change", BOOT_ASSUMING_NO_CONFIGURATION_CHANGES},
      {"diagnostics", BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS},
      {"defaults", BOOT_WITH_DEFAULT_SETTINGS},
      {"s4_resume", BOOT_ON_S4_RESUME},
      {"s5_resume", BOOT_ON_S5_RESUME},
      {"manufacturing", BOOT_WITH_MFG_MODE_SETTINGS},
      {"s3_resume", BOOT_ON_S3_RESUME},
      {"flash_update", BOOT_ON_FLASH_UPDATE},
      {"recovery", BOOT_IN_RECOVERY_MODE}};
  std::string s = r.Str(t, "boot_mode", field, "full");
  for (auto &[n, v] : names)
    if (s == n) return v;
  r.Fail(t.get("boot_mode"), Reader::Join(field, "boot_mode"),
         "unknown boot mode '" + s +
             "' (full, minimal, no_change, diagnostics, defaults, s3_resume, s4_resume, "
             "s5_resume, manufacturing, flash_update, recovery)");
}

std::vector<storage::FatFile> ReadFiles(const Reader &r, const toml::table &t, const std::string &field) {
  std::vector<storage::FatFile> files;
  auto list = r.Tables(t, "file", field);
  for (size_t i = 0; i < list.size(); ++i) {
    std::string f = fmt::format("{}.file[{}]", field, i);
    r.Keys(*list[i], f, {"path", "host", "hex", "string", "ascii"});
    auto path = r.Str(*list[i], "path", f);
    if (!path || path->empty() || (*path)[0] != '\\')
      r.Fail(list[i], f + ".path", "expected a path such as \\EFI\\BOOT\\BOOTX64.EFI");
    storage::FatFile file;
    file.path = storage::Utf8ToUtf16(*path);
    if (list[i]->get("host")) {
      file.bytes = r.FileBytes(*list[i], "host", f);
    } else if (auto d = r.Data(*list[i], f, false)) {
      file.bytes = std::move(*d);
    }
    files.push_back(std::move(file));
  }
  return files;
}

std::optional<std::vector<uint8_t>> BuildDisk(const Reader &r, const toml::table &b, const std::string &field) {
  r.Keys(b, field, {"size", "block_size", "scheme", "disk_guid", "partition"});
  storage::DiskSpec spec;
  spec.sizeBytes = r.Size(b, "size", field, 64ull << 20);
  spec.blockSize = static_cast<uint32_t>(r.Int(b, "block_size", field, 512, 512, 4096));
  std::string scheme = r.Str(b, "scheme", field, "gpt");
  if (scheme != "gpt" && scheme != "mbr") r.Fail(b.get("scheme"), field + ".scheme", "expected gpt or mbr");
  spec.scheme = scheme == "gpt" ? storage::PartitionScheme::Gpt : storage::PartitionScheme::Mbr;
  if (auto g = r.Guid(b, "disk_guid", field)) spec.diskGuid = *g;
  auto parts = r.Tables(b, "partition", field);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string f = fmt::format("{}.partition[{}]", field, i);
    const toml::table &p = *parts[i];
    r.Keys(
        p, f,
        {"name", "type", "guid", "mbr_type", "bootable", "start_lba", "size", "format", "label", "fat_bits", "file"});
    storage::PartitionSpec ps;
    ps.name = storage::Utf8ToUtf16(r.Str(p, "name", f, "EFI system partition"));
    std::string type = r.Str(p, "type", f, "esp");
    if (type == "esp") {
      ps.typeGuid = storage::kEfiSystemPartitionGuid;
    } else if (type == "basic") {
      ps.typeGuid = storage::kBasicDataPartitionGuid;
      ps.mbrType = 0x0C;
    } else if (auto g = Reader::ParseGuid(type)) {
      ps.typeGuid = *g;
    } else {
      r.Fail(p.get("type"), f + ".type", "expected esp, basic or a partition type GUID");
    }
    if (auto g = r.Guid(p, "guid", f)) ps.uniqueGuid = *g;
    ps.mbrType = static_cast<uint8_t>(r.Int(p, "mbr_type", f, ps.mbrType, 1, 255));
    ps.bootable = r.Bool(p, "bootable", f, false);
    ps.startLba = static_cast<uint64_t>(r.Int(p, "start_lba", f, 0, 0, INT64_MAX));
    ps.sizeBytes = r.Size(p, "size", f, 0);
    ps.format = r.Bool(p, "format", f, true);
    ps.fat.label = r.Str(p, "label", f, "NO NAME");
    ps.fat.fatBits = static_cast<int>(r.Int(p, "fat_bits", f, 0, 0, 32));
    if (ps.fat.fatBits != 0 && ps.fat.fatBits != 12 && ps.fat.fatBits != 16 && ps.fat.fatBits != 32)
      r.Fail(p.get("fat_bits"), f + ".fat_bits", "expected 12, 16 or 32");
    ps.files = ReadFiles(r, p, f);
    spec.partitions.push_back(std::move(ps));
  }
  std::string error;
  auto image = storage::BuildDisk(spec, &error);
  if (!image) r.Fail(&b, field, error);
  return image;
}

// A drive's medium: an image file, a built disk, or nothing (empty drive).
devices::Media ReadMedia(const Reader &r, const toml::table &t, const std::string &field, uint32_t blockSize) {
  devices::Media m;
  m.blockSize = static_cast<uint32_t>(r.Int(t, "block_size", field, blockSize, 512, 4096));
  m.removable = r.Bool(t, "removable", field, false);
  m.serial = r.Str(t, "serial", field, m.serial);
  m.model = r.Str(t, "model", field, m.model);
  const toml::table *build = r.Table(t, "build", field);
  bool empty = r.Bool(t, "empty", field, false);
  int sources = (t.get("image") ? 1 : 0) + (build ? 1 : 0) + (empty ? 1 : 0);
  if (sources != 1) r.Fail(&t, field, "give exactly one of image, build or empty = true");
  if (const auto *bytes = t.get("image") ? r.Provided(t, "image", field) : nullptr) {
    m.backing = storage::MakeMemoryDisk(*bytes, !r.Bool(t, "writable", field, false));
  } else if (t.get("image")) {
    auto path = r.HostPath(t, "image", field);
    std::string error;
    m.backing = storage::OpenImageFile(path.string(), r.Bool(t, "writable", field, false), &error);
    if (!m.backing) r.Fail(t.get("image"), field + ".image", error);
  } else if (build) {
    m.backing = storage::MakeMemoryDisk(*BuildDisk(r, *build, field + ".build"));
  }
  return m;
}

std::optional<BehaviourSpec> ReadBehaviour(const Reader &r, const toml::table &t, const std::string &field) {
  auto s = r.Str(t, "behaviour", field);
  if (!s) return std::nullopt;
  BehaviourSpec b;
  const std::string &v = *s;
  if (v == "os_loader") {
    b.kind = BehaviourSpec::Kind::OsLoader;
  } else if (v == "os_loader_no_exit") {
    b.kind = BehaviourSpec::Kind::OsLoaderNoExit;
  } else if (v.rfind("return:", 0) == 0) {
    b.kind = BehaviourSpec::Kind::ReturnStatus;
    static const std::pair<const char *, EFI_STATUS> statuses[] = {{"EFI_SUCCESS", EFI_SUCCESS},
                                                                   {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
                                                                   {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
                                                                   {"EFI_NOT_FOUND", EFI_NOT_FOUND},
                                                                   {"EFI_ABORTED", EFI_ABORTED},
                                                                   {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
                                                                   {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
                                                                   {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED}};
    bool found = false;
    for (auto &[n, st] : statuses)
      if (v.substr(7) == n) b.status = st, found = true;
    if (!found) r.Fail(t.get("behaviour"), field + ".behaviour", "unknown status '" + v.substr(7) + "'");
  } else if (v.rfind("install:", 0) == 0) {
    b.kind = BehaviourSpec::Kind::InstallProtocol;
    auto g = Reader::ParseGuid(v.substr(8));
    if (!g) r.Fail(t.get("behaviour"), field + ".behaviour", "install: needs a protocol GUID");
    b.protocol = *g;
  } else if (v.rfind("entry:", 0) == 0) {
    b.kind = BehaviourSpec::Kind::Entry;
    b.entry = v.substr(6);
  } else {
    r.Fail(t.get("behaviour"), field + ".behaviour",
           "expected os_loader, os_loader_no_exit, return:<EFI status>, install:<GUID> or entry:<name>");
  }
  return b;
}

void ReadController(const Reader &r, const toml::table &t, const std::string &field, devices::PciKind kind,
                    Scenario &out) {
  devices::PciFunctionSpec s;
  s.kind = kind;
  s.name = storage::Utf8ToUtf16(r.Str(t, "name", field, ""));
  s.embedded = r.Bool(t, "embedded", field, kind != devices::PciKind::Nvme);
  if (t.get("rom")) s.rom = r.FileBytes(t, "rom", field);
  s.romEmbedded = r.Bool(t, "rom_embedded", field, false);
  auto location = [&](int64_t dev, int64_t fn) {
    s.device = static_cast<uint8_t>(r.Int(t, "device", field, dev, 0, 31));
    s.function = static_cast<uint8_t>(r.Int(t, "function", field, fn, 0, 7));
  };
  switch (kind) {
    case devices::PciKind::Sata: {
      r.Keys(t, field, {"device", "function", "name", "embedded", "rom", "rom_embedded", "mode", "disk"});
      location(0x17, 0);
      std::string mode = r.Str(t, "mode", field, "ahci");
      if (mode != "ahci" && mode != "ide") r.Fail(t.get("mode"), field + ".mode", "expected ahci or ide");
      s.ideMode = mode == "ide";
      auto disks = r.Tables(t, "disk", field);
      for (size_t i = 0; i < disks.size(); ++i) {
        std::string f = fmt::format("{}.disk[{}]", field, i);
        r.Keys(*disks[i], f,
               {"port", "atapi", "image", "writable", "build", "empty", "block_size", "removable", "serial", "model"});
        devices::SataPortSpec port;
        port.port = static_cast<uint16_t>(r.Int(*disks[i], "port", f, static_cast<int64_t>(i), 0, 31));
        port.atapi = r.Bool(*disks[i], "atapi", f, false);
        port.media = ReadMedia(r, *disks[i], f, port.atapi ? 2048 : 512);
        s.sataPorts.push_back(std::move(port));
      }
      break;
    }
    case devices::PciKind::Nvme: {
      r.Keys(t, field,
             {"device", "function", "name", "embedded", "rom", "rom_embedded", "serial", "model", "namespace"});
      location(0x1D, 0);
      s.nvmeSerial = r.Str(t, "serial", field, s.nvmeSerial);
      s.nvmeModel = r.Str(t, "model", field, s.nvmeModel);
      auto list = r.Tables(t, "namespace", field);
      for (size_t i = 0; i < list.size(); ++i) {
        std::string f = fmt::format("{}.namespace[{}]", field, i);
        r.Keys(*list[i], f, {"id", "eui64", "image", "writable", "build", "empty", "block_size", "serial", "model"});
        devices::NvmeNamespaceSpec ns;
        ns.namespaceId = static_cast<uint32_t>(r.Int(*list[i], "id", f, static_cast<int64_t>(i + 1), 1, 0xFFFFFFFE));
        ns.eui64 = static_cast<uint64_t>(r.Int(*list[i], "eui64", f, 0, 0, INT64_MAX));
        ns.media = ReadMedia(r, *list[i], f, 512);
        s.namespaces.push_back(std::move(ns));
      }
      break;
    }
    case devices::PciKind::UsbHost: {
      r.Keys(t, field, {"device", "function", "name", "embedded", "rom", "rom_embedded", "type", "device_at"});
      std::string type = r.Str(t, "type", field, "xhci");
      if (type != "xhci" && type != "ehci") r.Fail(t.get("type"), field + ".type", "expected xhci or ehci");
      s.progIf = type == "xhci" ? 0x30 : 0x20;
      location(type == "xhci" ? 0x14 : 0x1A, 0);
      auto list = r.Tables(t, "device_at", field);
      for (size_t i = 0; i < list.size(); ++i) {
        std::string f = fmt::format("{}.device_at[{}]", field, i);
        r.Keys(*list[i], f,
               {"port", "kind", "vendor_id", "product_id", "manufacturer", "product", "serial_number", "image",
                "writable", "build", "empty", "block_size", "serial", "model"});
        devices::UsbDeviceSpec d;
        d.port = static_cast<uint8_t>(r.Int(*list[i], "port", f, static_cast<int64_t>(i + 1), 1, 255));
        std::string k = r.Str(*list[i], "kind", f, "storage");
        if (k != "storage" && k != "keyboard")
          r.Fail(list[i]->get("kind"), f + ".kind", "expected storage or keyboard");
        d.keyboard = k == "keyboard";
        d.vendorId = static_cast<uint16_t>(r.Int(*list[i], "vendor_id", f, d.vendorId, 0, 0xFFFF));
        d.productId = static_cast<uint16_t>(r.Int(*list[i], "product_id", f, d.productId, 0, 0xFFFF));
        d.manufacturer = storage::Utf8ToUtf16(r.Str(*list[i], "manufacturer", f, "Simulated"));
        d.product =
            storage::Utf8ToUtf16(r.Str(*list[i], "product", f, d.keyboard ? "USB Keyboard" : "USB Flash Drive"));
        d.serialNumber =
            storage::Utf8ToUtf16(r.Str(*list[i], "serial_number", f, d.keyboard ? "" : "4C530001230811116184"));
        if (!d.keyboard) {
          d.media = ReadMedia(r, *list[i], f, 512);
          d.media.removable = true;
        }
        s.usbDevices.push_back(std::move(d));
      }
      break;
    }
    case devices::PciKind::Nic: {
      r.Keys(t, field,
             {"device", "function", "name", "embedded", "rom", "rom_embedded", "mac", "pxe_ipv4", "pxe_ipv6", "http",
              "http_uri", "boot_image"});
      location(0x1F, 6);
      if (auto mac = r.Str(t, "mac", field)) {
        unsigned b[6];
        if (std::sscanf(mac->c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
          r.Fail(t.get("mac"), field + ".mac", "expected a MAC address such as 00:15:5D:01:02:03");
        for (int i = 0; i < 6; ++i) s.mac[i] = static_cast<uint8_t>(b[i]);
      }
      s.network.pxeIpv4 = r.Bool(t, "pxe_ipv4", field, true);
      s.network.pxeIpv6 = r.Bool(t, "pxe_ipv6", field, false);
      s.network.http = r.Bool(t, "http", field, false);
      s.network.httpUri = r.Str(t, "http_uri", field, s.network.httpUri);
      if (t.get("boot_image")) s.network.image = r.FileBytes(t, "boot_image", field);
      break;
    }
    case devices::PciKind::Display: {
      r.Keys(t, field, {"device", "function", "name", "embedded", "rom", "rom_embedded", "width", "height"});
      location(s.embedded ? 0x02 : 0x01, 0);
      s.width = static_cast<uint32_t>(r.Int(t, "width", field, 1024, 320, 8192));
      s.height = static_cast<uint32_t>(r.Int(t, "height", field, 768, 200, 8192));
      break;
    }
    default: {
      r.Keys(
          t, field,
          {"bus", "device", "function", "name", "embedded", "rom", "rom_embedded", "vendor_id", "device_id", "class"});
      location(0, 0);
      s.bus = static_cast<uint8_t>(r.Int(t, "bus", field, 0, 0, 255));
      s.vendorId = static_cast<uint16_t>(r.Int(t, "vendor_id", field, 0x8086, 0, 0xFFFF));
      s.deviceId = static_cast<uint16_t>(r.Int(t, "device_id", field, 0, 0, 0xFFFF));
      const toml::node *cls = t.get("class");
      if (cls) {
        const toml::array *a = cls->as_array();
        if (!a || a->size() != 3 || !a->is_homogeneous<int64_t>())
          r.Fail(cls, field + ".class", "expected [base, sub, interface]");
        s.baseClass = static_cast<uint8_t>((*a)[0].value_or<int64_t>(0));
        s.subClass = static_cast<uint8_t>((*a)[1].value_or<int64_t>(0));
        s.progIf = static_cast<uint8_t>((*a)[2].value_or<int64_t>(0));
      }
      break;
    }
  }
  out.controllers.push_back(std::move(s));
}

void ReadScenario(const Reader &r, const toml::table &root, Scenario &out) {
  r.Keys(
      root, "",
      {"platform", "pci", "sata", "nvme", "usb", "nic", "display", "keyboard", "host_directory", "firmware_volume",
       "dispatch", "variable", "setup", "secure_boot", "hob", "firmware_area", "protocol", "spi_flash", "usb_stack"});
  if (const toml::table *p = r.Table(root, "platform", "")) {
    r.Keys(*p, "platform", {"boot_mode"});
    out.bootMode = BootModeNamed(r, *p, "platform");
  }
  struct Kind {
    const char *key;
    devices::PciKind kind;
  } kinds[] = {{"pci", devices::PciKind::Generic}, {"sata", devices::PciKind::Sata},
               {"nvme", devices::PciKind::Nvme},   {"usb", devices::PciKind::UsbHost},
               {"nic", devices::PciKind::Nic},     {"display", devices::PciKind::Display}};
  for (auto k : kinds) {
    auto list = r.Tables(root, k.key, "");
    for (size_t i = 0; i < list.size(); ++i) ReadController(r, *list[i], fmt::format("{}[{}]", k.key, i), k.kind, out);
  }
  if (const toml::table *k = r.Table(root, "keyboard", "")) {
    r.Keys(*k, "keyboard", {"ps2"});
    out.ps2Keyboard = r.Bool(*k, "ps2", "keyboard", false);
  }

  auto dirs = r.Tables(root, "host_directory", "");
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::string f = fmt::format("host_directory[{}]", i);
    r.Keys(*dirs[i], f, {"path"});
    fs::path p = r.DirPath(*dirs[i], "path", f);
    out.hostDirectories.push_back(p.string());
  }
  auto fvs = r.Tables(root, "firmware_volume", "");
  for (size_t i = 0; i < fvs.size(); ++i) {
    std::string f = fmt::format("firmware_volume[{}]", i);
    r.Keys(*fvs[i], f, {"name", "trusted", "file"});
    FirmwareVolumeEntry fv;
    fv.name = r.Guid(*fvs[i], "name", f);
    fv.trusted = r.Bool(*fvs[i], "trusted", f, true);
    auto files = r.Tables(*fvs[i], "file", f);
    for (size_t j = 0; j < files.size(); ++j) {
      std::string ff = fmt::format("{}.file[{}]", f, j);
      const toml::table &t = *files[j];
      r.Keys(t, ff, {"name", "type", "ui", "image", "behaviour", "subsystem", "hex", "string", "ascii", "file"});
      FvFileEntry file;
      file.name = r.RequiredGuid(t, "name", ff);
      std::string type = r.Str(t, "type", ff, "driver");
      static const std::pair<const char *, EFI_FV_FILETYPE> types[] = {{"driver", EFI_FV_FILETYPE_DRIVER},
                                                                       {"application", EFI_FV_FILETYPE_APPLICATION},
                                                                       {"freeform", EFI_FV_FILETYPE_FREEFORM},
                                                                       {"raw", EFI_FV_FILETYPE_RAW}};
      bool known = false;
      for (auto &[n, v] : types)
        if (type == n) file.type = v, known = true;
      if (!known) r.Fail(t.get("type"), ff + ".type", "expected driver, application, freeform or raw");
      file.uiName = storage::Utf8ToUtf16(r.Str(t, "ui", ff, ""));
      file.behaviour = ReadBehaviour(r, t, ff);
      bool executable = file.type == EFI_FV_FILETYPE_DRIVER || file.type == EFI_FV_FILETYPE_APPLICATION;
      if (executable) {
        if (t.get("image")) {
          file.image = r.FileBytes(t, "image", ff);
        } else {
          // A minimal PE image; what it does comes from its behaviour.
          uint16_t sub =
              static_cast<uint16_t>(r.Int(t, "subsystem", ff, file.type == EFI_FV_FILETYPE_DRIVER ? 11 : 10, 10, 13));
          std::vector<uint8_t> code(16, 0xC3);
          std::memcpy(code.data(), &file.name, 16);  // distinct bytes per file
          file.image = PeBuilder().Kind(PeKind::Pe32Plus).Subsystem(sub).AddSection(".text", code).Build();
        }
      } else if (auto d = r.Data(t, ff)) {
        file.raw = std::move(*d);
      }
      fv.files.push_back(std::move(file));
    }
    out.volumes.push_back(std::move(fv));
  }
  if (const toml::table *d = r.Table(root, "dispatch", "")) {
    r.Keys(*d, "dispatch", {"order"});
    const toml::node *n = d->get("order");
    if (n) {
      const toml::array *a = n->as_array();
      if (!a) r.Fail(n, "dispatch.order", "expected a list of FV file GUIDs");
      for (size_t i = 0; i < a->size(); ++i) {
        auto s = (*a)[i].value<std::string>();
        auto g = s ? Reader::ParseGuid(*s) : std::nullopt;
        if (!g) r.Fail(&(*a)[i], fmt::format("dispatch.order[{}]", i), "expected a GUID");
        bool present = false;
        for (auto &fv : out.volumes)
          for (auto &f : fv.files) present = present || f.name == *g;
        if (!present) r.Fail(&(*a)[i], fmt::format("dispatch.order[{}]", i), "no firmware volume file has this name");
        out.dispatchOrder.push_back(*g);
      }
    }
  }

  auto vars = r.Tables(root, "variable", "");
  for (size_t i = 0; i < vars.size(); ++i) {
    std::string f = fmt::format("variable[{}]", i);
    r.Keys(*vars[i], f, {"name", "guid", "attributes", "hex", "file", "string", "ascii", "u8", "u16", "u32", "u64"});
    VariableEntry v;
    auto name = r.Str(*vars[i], "name", f);
    if (!name || name->empty()) r.Fail(vars[i], f + ".name", "missing");
    v.name = storage::Utf8ToUtf16(*name);
    v.guid = r.Guid(*vars[i], "guid", f).value_or(EFI_GLOBAL_VARIABLE);
    v.attributes = static_cast<uint32_t>(r.Int(*vars[i], "attributes", f, 0x7, 1, 0x7F));
    auto data = r.Data(*vars[i], f);
    if (!data || data->empty()) r.Fail(vars[i], f, "a variable needs data");
    v.data = std::move(*data);
    out.variables.push_back(std::move(v));
  }
  if (const toml::table *s = r.Table(root, "setup", "")) {
    // "Setup": a base (file or zeros) of the platform size, then single bytes.
    r.Keys(*s, "setup", {"file", "size", "bytes"});
    VariableEntry v{u"Setup", kSetupVariableGuid, 0x7, {}};
    v.data = s->get("file") ? r.FileBytes(*s, "file", "setup") : std::vector<uint8_t>();
    v.data.resize(r.Size(*s, "size", "setup", kSetupVariableSize), 0);
    if (const toml::table *bytes = r.Table(*s, "bytes", "setup")) {
      for (auto &&[k, val] : *bytes) {
        std::string key(k.str());
        char *end = nullptr;
        unsigned long off = std::strtoul(key.c_str(), &end, 0);
        std::string f = "setup.bytes." + key;
        if (*end || key.empty()) r.Fail(&val, f, "keys are byte offsets such as \"0xD84\"");
        if (off >= v.data.size()) r.Fail(&val, f, fmt::format("offset beyond the {}-byte variable", v.data.size()));
        auto b = val.value<int64_t>();
        if (!val.is_integer() || *b < 0 || *b > 255) r.Fail(&val, f, "expected a byte value 0..255");
        v.data[off] = static_cast<uint8_t>(*b);
      }
    }
    out.variables.push_back(std::move(v));
  }
  if (const toml::table *sb = r.Table(root, "secure_boot", "")) {
    r.Keys(*sb, "secure_boot", {"pk", "kek", "db", "dbx", "dbt", "secure_boot", "setup_mode", "audit_mode"});
    // The databases are authenticated variables: only the host can make them.
    constexpr uint32_t kAuth = 0x27;
    struct Db {
      const char *key;
      const char16_t *name;
      EFI_GUID guid;
    } dbs[] = {{"pk", u"PK", EFI_GLOBAL_VARIABLE},
               {"kek", u"KEK", EFI_GLOBAL_VARIABLE},
               {"db", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID},
               {"dbx", u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID},
               {"dbt", u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID}};
    for (auto &db : dbs) {
      if (!sb->get(db.key)) continue;
      std::string f = std::string("secure_boot.") + db.key;
      auto bytes = r.FileBytes(*sb, db.key, "secure_boot", host_io::kSignatureListFile);
      // A signature list file is a sequence of EFI_SIGNATURE_LIST records.
      size_t at = 0;
      while (at < bytes.size()) {
        if (bytes.size() - at < 28) r.Fail(sb->get(db.key), f, "truncated EFI_SIGNATURE_LIST");
        uint32_t listSize, headerSize, sigSize;
        std::memcpy(&listSize, &bytes[at + 16], 4);
        std::memcpy(&headerSize, &bytes[at + 20], 4);
        std::memcpy(&sigSize, &bytes[at + 24], 4);
        if (listSize < 28 || listSize > bytes.size() - at || sigSize < 16 || headerSize > listSize - 28 ||
            (listSize - 28 - headerSize) % sigSize != 0)
          r.Fail(sb->get(db.key), f, fmt::format("malformed EFI_SIGNATURE_LIST at offset {}", at));
        at += listSize;
      }
      out.variables.push_back({db.name, db.guid, kAuth, std::move(bytes)});
    }
    struct Flag {
      const char *key;
      const char16_t *name;
    } flags[] = {{"secure_boot", u"SecureBoot"}, {"setup_mode", u"SetupMode"}, {"audit_mode", u"AuditMode"}};
    for (auto &fl : flags)
      if (sb->get(fl.key))
        out.variables.push_back(
            {fl.name, EFI_GLOBAL_VARIABLE, 0x6, {static_cast<uint8_t>(r.Int(*sb, fl.key, "secure_boot", 0, 0, 1))}});
  }
  auto hobs = r.Tables(root, "hob", "");
  for (size_t i = 0; i < hobs.size(); ++i) {
    std::string f = fmt::format("hob[{}]", i);
    r.Keys(*hobs[i], f, {"guid", "hex", "file", "string", "ascii", "u8", "u16", "u32", "u64"});
    HobEntry h;
    h.guid = r.RequiredGuid(*hobs[i], "guid", f);
    h.data = r.Data(*hobs[i], f).value_or(std::vector<uint8_t>{});
    out.hobs.push_back(std::move(h));
  }
  out.spiFlash = ReadSpiFlashSection(r, root, &out.hobs);
  out.usbStack = ReadUsbStackSection(r, root);
  auto areas = r.Tables(root, "firmware_area", "");
  for (size_t i = 0; i < areas.size(); ++i) {
    std::string f = fmt::format("firmware_area[{}]", i);
    r.Keys(*areas[i], f, {"name", "address", "size", "attributes", "trusted"});
    FirmwareArea a;
    a.name = r.RequiredGuid(*areas[i], "name", f);
    a.address = static_cast<uint64_t>(r.Int(*areas[i], "address", f, 0, 0, INT64_MAX));
    a.size = static_cast<uint32_t>(r.Int(*areas[i], "size", f, 0, 0, 0xFFFFFFFF));
    a.attributes = static_cast<uint32_t>(r.Int(*areas[i], "attributes", f, 0, 0, 0xFFFFFFFF));
    if (r.Bool(*areas[i], "trusted", f, false)) a.attributes |= kFirmwareAreaTrusted;
    out.firmwareAreas.push_back(a);
  }
  auto protos = r.Tables(root, "protocol", "");
  for (size_t i = 0; i < protos.size(); ++i) {
    std::string f = fmt::format("protocol[{}]", i);
    r.Keys(*protos[i], f, {"guid"});
    out.protocols.push_back(r.RequiredGuid(*protos[i], "guid", f));
  }
}

}  // namespace

std::optional<Scenario> LoadScenarioText(const std::string &text, const std::string &path, std::string *error,
                                         const LoadOptions &options) {
  auto fail = [&](size_t line, const std::string &field, const std::string &message) -> std::optional<Scenario> {
    if (error)
      *error = field.empty() ? fmt::format("{}:{}: {}", path, line, message)
                             : fmt::format("{}:{}: {}: {}", path, line, field, message);
    return std::nullopt;
  };
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error &e) {
    return fail(e.source().begin.line, "", std::string(e.description()));
  }
  Scenario out;
  out.path = path;
  try {
    Reader r(fs::path(path).parent_path(), options);
    ReadScenario(r, root, out);
  } catch (const Bad &b) {
    return fail(b.line, b.field, b.message);
  }
  return out;
}

std::optional<Scenario> LoadScenarioFile(const std::string &path, std::string *error, const LoadOptions &options) {
  auto file = host_io::HostFile::Open(path, host_io::kScenarioFile, error);
  if (!file) return std::nullopt;
  std::string text{file->Text(error)};
  return LoadScenarioText(text, path, error, options);
}

}  // namespace sim::scenario
