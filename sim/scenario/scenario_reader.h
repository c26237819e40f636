// The pieces the scenario's section readers share: the checked value
// readers (every problem names the file's line and the field) and the key
// sets several sections allow. One reader per section; scenario_loader.cpp
// lists the sections.
#pragma once

#include <toml++/toml.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/host_io/file_reader.h"
#include "sim/scenario/scenario.h"
#include "sim/storage/volume.h"

namespace sim::scenario::detail {

namespace fs = std::filesystem;

using KeySet = std::span<const char *const>;

// Keys every PCI controller entry allows, whatever its kind.
inline constexpr const char *kPciKeys[] = {"device", "function", "name", "embedded", "rom", "rom_embedded"};
// Keys of a drive's medium (a SATA disk, an NVMe namespace, a USB device).
inline constexpr const char *kMediaKeys[] = {"image",      "writable", "build", "empty",
                                             "block_size", "serial",   "model", "fail_reads_from"};
// Keys of a payload given one way out of several.
inline constexpr const char *kDataKeys[] = {"hex", "file", "string", "ascii", "u8", "u16", "u32", "u64"};

// Thrown by Reader::Fail and caught in LoadScenarioText, which adds the file's path. A line of 0
// means no node was at hand to take the position from.
struct Bad {
  size_t line;
  std::string field;
  std::string message;
};

// Looks up one key at a time in a table that the caller supplies, together with the dotted name of
// that table for messages. An absent optional key gives a default, nullopt, null or an empty list,
// while a present key of the wrong type or range ends the load through Fail. It holds no parse
// state, so its methods are const and can be called in whatever order a section needs.
class Reader {
 public:
  Reader(fs::path base, const LoadOptions &options) : base_(std::move(base)), options_(options) {}

  // Bytes given in memory for a name as written in the file, if any.
  const std::vector<uint8_t> *Provided(const toml::table &t, const char *key, const std::string &field) const {
    auto s = Str(t, key, field);
    if (!s) return nullptr;
    // The lookup uses the name exactly as written, before it is joined to base_, so "fw/a.bin" and
    // "./fw/a.bin" are different entries. The pointer returned points into options_.files.
    auto it = options_.files.find(*s);
    return it == options_.files.end() ? nullptr : &it->second;
  }

  // Leaves by exception, so code after a failed check can rely on the value being good. Pass the
  // offending node where there is one; for a missing key pass the enclosing table, so that the
  // message still carries a line.
  [[noreturn]] void Fail(const toml::node *node, const std::string &field, const std::string &message) const {
    size_t line = node ? node->source().begin.line : 0;
    throw Bad{line, field, message};
  }

  // Unknown keys are refused so a misspelt key is not silently ignored. A
  // table allows its own keys and those of the shared sets it names.
  void Keys(const toml::table &t, const std::string &field, std::initializer_list<const char *> own,
            std::initializer_list<KeySet> shared = {}) const {
    for (auto &&[k, v] : t) {
      bool ok = false;
      for (const char *a : own) ok = ok || k.str() == a;
      // Shared sets such as kPciKeys are tried after the table's own keys; one match in either is
      // enough.
      for (KeySet set : shared)
        for (const char *a : set) ok = ok || k.str() == a;
      if (!ok) Fail(&v, Join(field, std::string(k.str())), "unknown key");
    }
  }
  // Builds the dotted name used in messages: "spi_flash" and "smm" give "spi_flash.smm", while an
  // empty field, as used for the root table, gives the key alone.
  static std::string Join(const std::string &field, const std::string &key) {
    return field.empty() ? key : field + "." + key;
  }

  // Null means the key is absent, which callers can treat as a section left out. The pointer
  // belongs to the parsed tree and is valid only while the root table lives.
  const toml::table *Table(const toml::table &t, const char *key, const std::string &field) const {
    const toml::node *n = t.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) Fail(n, Join(field, key), "expected a table");
    return n->as_table();
  }
  // An absent key gives an empty list, so callers can loop without a check of their own. The order
  // is that of the file, which makes the position usable as the index in messages such as
  // "spi_flash.chip[1]".
  std::vector<const toml::table *> Tables(const toml::table &t, const char *key, const std::string &field) const {
    std::vector<const toml::table *> out;
    const toml::node *n = t.get(key);
    if (!n) return out;
    // A plain array of numbers or an array with mixed elements is refused here, so as_table()
    // below yields a table for each element.
    if (!n->is_array_of_tables())
      Fail(n, Join(field, key), "expected an array of tables ([[" + std::string(key) + "]])");
    for (auto &e : *n->as_array()) out.push_back(e.as_table());
    return out;
  }
  // Both bounds are inclusive. The default is returned as it is, without the range check, so a
  // caller may choose one outside min..max to recognise an absent key.
  int64_t Int(const toml::table &t, const char *key, const std::string &field, int64_t def, int64_t min,
              int64_t max) const {
    const toml::node *n = t.get(key);
    if (!n) return def;
    auto v = n->value<int64_t>();
    // value<int64_t>() can convert from other TOML types, so the is_integer() test is what keeps a
    // boolean or a float from passing as a number.
    if (!n->is_integer() || !v) Fail(n, Join(field, key), "expected an integer");
    if (*v < min || *v > max) Fail(n, Join(field, key), fmt::format("must be between {} and {}", min, max));
    return *v;
  }
  // Accepts only a TOML boolean: 1 or "true" is refused rather than converted.
  bool Bool(const toml::table &t, const char *key, const std::string &field, bool def) const {
    const toml::node *n = t.get(key);
    if (!n) return def;
    if (!n->is_boolean()) Fail(n, Join(field, key), "expected true or false");
    return n->as_boolean()->get();
  }
  // Keeps an absent key (nullopt) apart from an empty string, which is returned as a present
  // value. The overload with a default merges only the absent case into that default.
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
  // Sizes: an integer count of bytes or "64MiB", "512KiB", "2GiB", at most
  // `max` bytes (what the thing sized can hold or the host can build).
  uint64_t Size(const toml::table &t, const char *key, const std::string &field, uint64_t def,
                uint64_t max = UINT64_MAX) const {
    const uint64_t v = AnySize(t, key, field, def);
    // The default passes through this check too. Keep def at or below max, because with an absent
    // key there is no node to take a line from.
    if (v > max) Fail(t.get(key), Join(field, key), "must be at most " + SizeText(max));
    return v;
  }
  // "4GiB", "64KiB", "32756 bytes": a limit as a reader of the file would write it.
  static std::string SizeText(uint64_t bytes) {
    // Picks the largest unit that divides the count without remainder, so no precision is lost:
    // 1536 MiB prints as "1536MiB" and not as a fraction of a GiB. Zero divides by every unit and
    // is therefore kept out and printed as "0 bytes".
    if (bytes != 0 && bytes % (1ull << 30) == 0) return fmt::format("{}GiB", bytes >> 30);
    if (bytes != 0 && bytes % (1ull << 20) == 0) return fmt::format("{}MiB", bytes >> 20);
    if (bytes != 0 && bytes % (1ull << 10) == 0) return fmt::format("{}KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
  }
  // Takes only the 36 character form with dashes and no braces, with hex digits in either case. It
  // returns nullopt instead of failing, since it has no node to blame; Guid() turns that into a
  // message.
  static std::optional<EFI_GUID> ParseGuid(const std::string &s) {
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    // Reads n digits starting at `at`, most significant first. The length check above keeps the
    // positions used below inside the string, and a dash in a wrong place shows up as a bad digit.
    auto hex = [&](size_t at, size_t n) -> std::optional<uint64_t> {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        char c = s[at + i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return std::nullopt;
        // The shift binds tighter than the or: the digits "1F" give 1, then 0x10 | 0xF = 0x1F.
        v = v << 4 | static_cast<uint64_t>(d);
      }
      return v;
    };
    EFI_GUID g{};
    auto a = hex(0, 8), b = hex(9, 4), c = hex(14, 4);
    if (!a || !b || !c) return std::nullopt;
    // The first three groups are read as numbers, so their byte order in memory follows the host.
    // For 8BE4DF61-93CA-11D2-... they become 0x8BE4DF61, 0x93CA and 0x11D2.
    g.Data1 = static_cast<UINT32>(*a);
    g.Data2 = static_cast<UINT16>(*b);
    g.Data3 = static_cast<UINT16>(*c);
    // Start of each byte pair in the last two groups. The step from 21 to 24 skips the dash at 23;
    // these eight bytes are stored in the order written.
    size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
      auto d = hex(pos[i], 2);
      if (!d) return std::nullopt;
      g.Data4[i] = static_cast<UINT8>(*d);
    }
    return g;
  }
  // Nullopt means only that the key is absent; a present but malformed value fails. The three
  // short names are compared first and are case sensitive, so "Global" goes on to ParseGuid and is
  // refused.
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
    // There is no node for a missing key, so the line reported is that of the enclosing table.
    if (!g) Fail(&t, Join(field, key), "missing");
    return *g;
  }
  // Expects the key to be present, because the optional from Str is dereferenced directly; Data()
  // tests for "file" before it gets here through FileBytes. An absolute name is taken as it is, a
  // relative one is joined to base_.
  fs::path HostPath(const toml::table &t, const char *key, const std::string &field) const {
    std::string s = *Str(t, key, field);
    fs::path p = fs::path(s).is_absolute() ? fs::path(s) : base_ / s;
    std::error_code ec;
    // What else it may be (a directory, a FIFO) the file reader says.
    if (!fs::exists(p, ec)) Fail(t.get(key), Join(field, key), "no such file: " + p.string());
    return p;
  }
  // Unlike HostPath it reports a missing key itself, and it insists on a directory rather than on
  // mere existence.
  fs::path DirPath(const toml::table &t, const char *key, const std::string &field) const {
    auto s = Str(t, key, field);
    if (!s) Fail(&t, Join(field, key), "missing");
    fs::path p = fs::path(*s).is_absolute() ? fs::path(*s) : base_ / *s;
    std::error_code ec;
    // With the error_code overload a failed lookup, such as a refused permission, gives false and
    // ends in the message below instead of a filesystem exception.
    if (!fs::is_directory(p, ec)) Fail(t.get(key), Join(field, key), "no such directory: " + p.string());
    return p;
  }
  std::vector<uint8_t> FileBytes(const toml::table &t, const char *key, const std::string &field,
                                 const host_io::FileKind &kind = host_io::kImageFile) const {
    // Bytes supplied in memory win over the disk: neither the existence check nor `kind` is
    // applied to them, so a scenario can name a file that the host does not have. The vector is
    // copied, which leaves the options usable for a second reference to the same name.
    if (const auto *bytes = Provided(t, key, field)) return *bytes;
    fs::path p = HostPath(t, key, field);
    std::string error;
    auto bytes = host_io::ReadHostFile(p.string(), kind, &error);
    // The text from ReadHostFile becomes the message, with the scenario's line and field put in
    // front.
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
    // Counts the forms present. Each form is still read and checked before the count is judged, so
    // a malformed value is reported ahead of a duplicate one.
    int given = 0;
    if (auto h = Str(t, "hex", field)) {
      ++given;
      std::string digits;
      // Separators are dropped before pairing, so "de:ad, be ef" gives DE AD BE EF. Pairs are
      // formed over the digits that remain, hence "d:ead" reads the same as "dead".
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
      // Low byte first: "Hi" becomes 48 00 69 00, followed by 00 00 when terminateStrings is set.
      for (char16_t c : storage::Utf8ToUtf16(*s))
        out.push_back(static_cast<uint8_t>(c)), out.push_back(static_cast<uint8_t>(c >> 8));
      if (terminateStrings) {
        out.push_back(0);
        out.push_back(0);
      }
    }
    if (auto s = Str(t, "ascii", field)) {
      ++given;
      // The bytes are copied as they stand in the TOML string, without a check that they are
      // ASCII; a UTF-8 character of two bytes gives two bytes.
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
      // A shift by 64 would be undefined, and TOML integers are signed 64-bit, so u64 stops at
      // INT64_MAX. For u16 the sum is (1 << 16) - 1 = 65535.
      int64_t max = w.bytes == 8 ? INT64_MAX : (int64_t{1} << (8 * w.bytes)) - 1;
      uint64_t v = static_cast<uint64_t>(Int(t, w.key, field, 0, 0, max));
      out.clear();
      // Emits the least significant byte first whatever the host's order: u32 = 0x12345678 gives
      // 78 56 34 12.
      for (int i = 0; i < w.bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // When two forms were given `out` holds the last one or a mixture, so this check has to come
    // before it is returned.
    if (given > 1) Fail(&t, field, "give the data one way only (hex, file, string, ascii, u8..u64)");
    // Nullopt says that no form was given. An empty hex string counts as given and returns an
    // empty vector, so callers can tell the two apart.
    if (given == 0) return std::nullopt;
    return out;
  }

 private:
  // Does the parsing and the overflow check for Size(), which adds the caller's limit. A plain
  // integer is a count of bytes; a string is decimal digits followed directly by an optional unit.
  uint64_t AnySize(const toml::table &t, const char *key, const std::string &field, uint64_t def) const {
    const toml::node *n = t.get(key);
    if (!n) return def;
    if (n->is_integer()) {
      int64_t v = n->as_integer()->get();
      if (v < 0) Fail(n, Join(field, key), "must not be negative");
      return static_cast<uint64_t>(v);
    }
    if (!n->is_string()) Fail(n, Join(field, key), "expected a size such as 64MiB");
    const std::string &s = n->as_string()->get();
    // stoull would take "-1" (and " 1") and wrap it to a huge size.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])))
      Fail(n, Join(field, key), "expected a size such as 64MiB");
    size_t used = 0;
    uint64_t v = 0;
    try {
      v = std::stoull(s, &used);
    } catch (...) {
      // stoull throws out_of_range for a number beyond 64 bits, which is reported like any other
      // malformed size.
      Fail(n, Join(field, key), "expected a size such as 64MiB");
    }
    // What stoull did not consume is the unit. "64MiB" leaves "MiB" after two characters; "64 MiB"
    // leaves " MiB", which matches no unit and is refused.
    std::string unit = s.substr(used);
    // Zero is not a real multiplier, so it can mark an unknown unit.
    uint64_t mult = unit.empty() || unit == "B" ? 1
                    : unit == "KiB"             ? 1ull << 10
                    : unit == "MiB"             ? 1ull << 20
                    : unit == "GiB"             ? 1ull << 30
                                                : 0;
    if (mult == 0) Fail(n, Join(field, key), "unknown unit '" + unit + "' (B, KiB, MiB, GiB)");
    // Dividing first avoids the overflow it looks for. For GiB the largest count that passes is
    // 2^34 - 1, since 2^34 * 2^30 would need a 65th bit.
    if (v > UINT64_MAX / mult) Fail(n, Join(field, key), "too large");
    return v * mult;
  }

  // Empty when the scenario path has no directory part; relative names then resolve against the
  // working directory.
  fs::path base_;
  // Held by reference, so the options must outlive the Reader and the pointers that Provided()
  // hands out.
  const LoadOptions &options_;
};

// One section of the file: the reader and the root key it reads.
using SectionReader = void (*)(const Reader &r, const toml::table &root, Scenario &out);

// The section readers, by the file they are in.
void ReadPlatform(const Reader &r, const toml::table &root, Scenario &out);
void ReadPciSection(const Reader &r, const toml::table &root, Scenario &out);
void ReadSataSection(const Reader &r, const toml::table &root, Scenario &out);
void ReadNvmeSection(const Reader &r, const toml::table &root, Scenario &out);
void ReadUsbSection(const Reader &r, const toml::table &root, Scenario &out);
void ReadNicSection(const Reader &r, const toml::table &root, Scenario &out);
void ReadDisplaySection(const Reader &r, const toml::table &root, Scenario &out);
void ReadKeyboard(const Reader &r, const toml::table &root, Scenario &out);
void ReadIsaBridge(const Reader &r, const toml::table &root, Scenario &out);
void ReadConsoleDrivers(const Reader &r, const toml::table &root, Scenario &out);
void ReadHostDirectories(const Reader &r, const toml::table &root, Scenario &out);
void ReadFirmwareVolumes(const Reader &r, const toml::table &root, Scenario &out);
void ReadDispatch(const Reader &r, const toml::table &root, Scenario &out);
void ReadVariables(const Reader &r, const toml::table &root, Scenario &out);
void ReadSetup(const Reader &r, const toml::table &root, Scenario &out);
void ReadPcds(const Reader &r, const toml::table &root, Scenario &out);
void ReadSecureBoot(const Reader &r, const toml::table &root, Scenario &out);
void ReadVariableStore(const Reader &r, const toml::table &root, Scenario &out);
void ReadHobs(const Reader &r, const toml::table &root, Scenario &out);
void ReadFirmwareAreas(const Reader &r, const toml::table &root, Scenario &out);
void ReadProtocols(const Reader &r, const toml::table &root, Scenario &out);
void ReadChipsetRegister(const Reader &r, const toml::table &root, Scenario &out);
void ReadUsbPolicy(const Reader &r, const toml::table &root, Scenario &out);
void ReadSecureBootService(const Reader &r, const toml::table &root, Scenario &out);
void ReadCapsuleHook(const Reader &r, const toml::table &root, Scenario &out);
void ReadCapsules(const Reader &r, const toml::table &root, Scenario &out);
void ReadExtendedCmos(const Reader &r, const toml::table &root, Scenario &out);
void ReadScratchByte(const Reader &r, const toml::table &root, Scenario &out);
void ReadSmbios(const Reader &r, const toml::table &root, Scenario &out);
void ReadPlatformControl(const Reader &r, const toml::table &root, Scenario &out);
void ReadTraceHubMessages(const Reader &r, const toml::table &root, Scenario &out);

// A table of single bytes keyed by offset ({ "0xD84" = 3 }) written into
// `into`; an offset beyond it is refused, naming the `what` it is.
void ReadByteOffsets(const Reader &r, const toml::table &bytes, const std::string &field, const char *what,
                     std::vector<uint8_t> &into);

// What a platform component answers: `key` names one of the statuses a
// component may give; EFI_SUCCESS when the key is absent.
EFI_STATUS ComponentStatus(const Reader &r, const toml::table &t, const char *key, const std::string &field);
void ReadMemoryTypeInformation(const Reader &r, const toml::table &root, Scenario &out);
void ReadLegacyBios(const Reader &r, const toml::table &root, Scenario &out);
void ReadRaid(const Reader &r, const toml::table &root, Scenario &out);
void ReadPreDiscoveryHook(const Reader &r, const toml::table &root, Scenario &out);
void ReadFastBootPolicy(const Reader &r, const toml::table &root, Scenario &out);
void ReadFastBootHook(const Reader &r, const toml::table &root, Scenario &out);
void ReadFastBootHandler(const Reader &r, const toml::table &root, Scenario &out);

// A status a scenario may name ("EFI_DEVICE_ERROR", ...), from `names`.
EFI_STATUS StatusNamed(const Reader &r, const toml::table &t, const char *key, const std::string &field,
                       std::span<const std::pair<const char *, EFI_STATUS>> names);

}  // namespace sim::scenario::detail
