// The variable sections: variables, the "Setup" bytes, the dynamic PCD
// tokens, the Secure Boot databases and flags, and the variable store's
// faults.
#include <cstring>

#include "sim/runtime/variable_store.h"
#include "sim/scenario/scenario_reader.h"

namespace sim::scenario::detail {

namespace {

// A variable the store could not hold would be written to the NVRAM file
// and refused when the file is read back; it is refused here instead.
void CheckStoreHolds(const Reader &r, const toml::node *node, const std::string &field, const VariableEntry &v) {
  // The size comes from VariableSize on the whole entry, so the name counts as well as the data.
  // An entry of exactly the maximum size still passes.
  const uint64_t size = VariableSize(StoredVariable{v.name, v.guid, v.attributes, v.data});
  const uint64_t most = VariableStoreLimits{}.maxVariableSize;
  if (size > most)
    r.Fail(node, field,
           fmt::format("{} bytes of name and data, more than the {} the variable store holds in one variable", size,
                       most));
}

}  // namespace

// Overwrites single bytes in a buffer the caller has already sized; the buffer never grows here.
// Each check relies on Reader::Fail not returning, since the lines below it use the value it has
// just tested.
void ReadByteOffsets(const Reader &r, const toml::table &bytes, const std::string &field, const char *what,
                     std::vector<uint8_t> &into) {
  for (auto &&[k, val] : bytes) {
    std::string key(k.str());
    char *end = nullptr;
    // Base 0 lets the prefix pick the radix: "0xD84" is 3460, "16" is 16 and "010" is octal 8. Two
    // spellings of one offset are distinct keys, so the one visited last wins.
    unsigned long off = std::strtoul(key.c_str(), &end, 0);
    std::string f = field + "." + key;
    // strtoul stops at the first character it cannot use, so anything left at end means the key is
    // not a plain number. An empty key leaves nothing over and would read as offset 0, hence its
    // own test.
    if (*end || key.empty()) r.Fail(&val, f, "keys are byte offsets such as \"0xD84\"");
    // A key of "-1" wraps to ULONG_MAX and an overflowing one saturates there, so this bound
    // refuses both.
    if (off >= into.size()) r.Fail(&val, f, fmt::format("offset beyond the {}-byte {}", into.size(), what));
    auto b = val.value<int64_t>();
    // The is_integer test must come first: for a string value b is empty, and the short circuit
    // keeps it from being dereferenced.
    if (!val.is_integer() || *b < 0 || *b > 255) r.Fail(&val, f, "expected a byte value 0..255");
    into[off] = static_cast<uint8_t>(*b);
  }
}

void ReadVariables(const Reader &r, const toml::table &root, Scenario &out) {
  auto vars = r.Tables(root, "variable", "");
  for (size_t i = 0; i < vars.size(); ++i) {
    std::string f = fmt::format("variable[{}]", i);
    r.Keys(*vars[i], f, {"name", "guid", "attributes"}, {kDataKeys});
    VariableEntry v;
    auto name = r.Str(*vars[i], "name", f);
    if (!name || name->empty()) r.Fail(vars[i], f + ".name", "missing");
    v.name = storage::Utf8ToUtf16(*name);
    v.guid = r.Guid(*vars[i], "guid", f).value_or(EFI_GLOBAL_VARIABLE);
    // The default 0x7 is non-volatile with boot service and runtime access. The non-volatile bit
    // also decides whether ApplyScenario preloads the variable once or again at every boot.
    v.attributes = static_cast<uint32_t>(r.Int(*vars[i], "attributes", f, 0x7, 1, 0x7F));
    auto data = r.Data(*vars[i], f);
    if (!data || data->empty()) r.Fail(vars[i], f, "a variable needs data");
    v.data = std::move(*data);
    // This has to precede the push_back, which moves the name and data out of v.
    CheckStoreHolds(r, vars[i], f, v);
    out.variables.push_back(std::move(v));
  }
}

void ReadSetup(const Reader &r, const toml::table &root, Scenario &out) {
  if (const toml::table *s = r.Table(root, "setup", "")) {
    // "Setup": a base (file or zeros) of the platform size, then single bytes.
    r.Keys(*s, "setup", {"file", "size", "bytes"});
    VariableEntry v{u"Setup", kSetupVariableGuid, 0x7, {}};
    v.data = s->get("file") ? r.FileBytes(*s, "file", "setup") : std::vector<uint8_t>();
    // No larger than the variable store keeps one variable.
    const uint64_t most = VariableStoreLimits{}.maxVariableSize - sizeof(u"Setup");
    // A file longer than the size is cut and a shorter one is padded with zeros; with no file the
    // whole variable starts as zeros. The single bytes are applied afterwards, so they override
    // the file and their offsets are checked against the final size.
    v.data.resize(r.Size(*s, "size", "setup", kSetupVariableSize, most), 0);
    if (const toml::table *bytes = r.Table(*s, "bytes", "setup"))
      ReadByteOffsets(r, *bytes, "setup.bytes", "variable", v.data);
    out.variables.push_back(std::move(v));
  }
}

void ReadPcds(const Reader &r, const toml::table &root, Scenario &out) {
  const auto list = r.Tables(root, "pcd", "");
  for (size_t i = 0; i < list.size(); ++i) {
    const toml::table &t = *list[i];
    const std::string f = fmt::format("pcd[{}]", i);
    // One value key names the token's type, as the platform description declares it.
    struct Kind {
      const char *key;
      unsigned size;
    };
    // Size 0 marks the boolean token, as in PcdEntry; the other sizes are byte counts that also
    // set the largest value accepted below.
    constexpr Kind kKinds[] = {{"bool", 0}, {"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}};
    r.Keys(t, f, {"token", "space", "bool", "u8", "u16", "u32", "u64"});
    if (!t.get("token")) r.Fail(&t, f + ".token", "missing");
    PcdEntry e;
    e.token = static_cast<uint64_t>(r.Int(t, "token", f, 0, 0, INT64_MAX));
    e.space = r.Guid(t, "space", f);
    const Kind *kind = nullptr;
    for (const Kind &k : kKinds) {
      if (!t.get(k.key)) continue;
      // kind is still set from an earlier key in the table, so a token with both u8 and u16 is
      // refused at u16, and the message names u8.
      if (kind) r.Fail(t.get(k.key), f + "." + k.key, fmt::format("a token has one value; {} is given too", kind->key));
      kind = &k;
    }
    if (!kind) r.Fail(&t, f, "expected one of bool, u8, u16, u32, u64");
    e.size = kind->size;
    if (kind->size == 0) {
      e.value = r.Bool(t, "bool", f, false) ? 1 : 0;
    } else {
      // For u16 this gives (1 << 16) - 1 = 65535. The 8-byte case is split off because shifting by
      // 64 bits is undefined, and a TOML integer is signed, so INT64_MAX is the most it can carry.
      const int64_t most = kind->size == 8 ? INT64_MAX : static_cast<int64_t>((1ull << (8 * kind->size)) - 1);
      e.value = static_cast<uint64_t>(r.Int(t, kind->key, f, 0, 0, most));
    }
    // A token is identified by its number and space together: token 5 without a space and token 5
    // with one may coexist. The has_value comparison comes before memcmp so that both GUIDs exist
    // when they are dereferenced.
    for (const PcdEntry &o : out.pcds)
      if (o.token == e.token && o.space.has_value() == e.space.has_value() &&
          (!o.space || std::memcmp(&*o.space, &*e.space, sizeof(EFI_GUID)) == 0))
        r.Fail(t.get("token"), f + ".token", "token defined twice");
    out.pcds.push_back(e);
  }
}

void ReadSecureBoot(const Reader &r, const toml::table &root, Scenario &out) {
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
        // 28 bytes is the fixed header: a 16-byte type GUID and three UINT32 sizes. With fewer
        // bytes left, the copies below would read past the end of the file.
        if (bytes.size() - at < 28) r.Fail(sb->get(db.key), f, "truncated EFI_SIGNATURE_LIST");
        uint32_t listSize, headerSize, sigSize;
        std::memcpy(&listSize, &bytes[at + 16], 4);
        std::memcpy(&headerSize, &bytes[at + 20], 4);
        std::memcpy(&sigSize, &bytes[at + 24], 4);
        // The order of the tests matters: listSize is known to be at least 28 before 28 is
        // subtracted, and sigSize at least 16, the length of the owner GUID, before it divides.
        // Two SHA-256 entries of 48 bytes with no header give listSize 124, and (124 - 28 - 0) %
        // 48 is 0.
        if (listSize < 28 || listSize > bytes.size() - at || sigSize < 16 || headerSize > listSize - 28 ||
            (listSize - 28 - headerSize) % sigSize != 0)
          r.Fail(sb->get(db.key), f, fmt::format("malformed EFI_SIGNATURE_LIST at offset {}", at));
        // listSize is at least 28 here, so the loop always advances, and it ends exactly at the
        // end of the file.
        at += listSize;
      }
      VariableEntry v{db.name, db.guid, kAuth, std::move(bytes)};
      CheckStoreHolds(r, sb->get(db.key), f, v);
      out.variables.push_back(std::move(v));
    }
    struct Flag {
      const char *key;
      const char16_t *name;
    } flags[] = {{"secure_boot", u"SecureBoot"}, {"setup_mode", u"SetupMode"}, {"audit_mode", u"AuditMode"}};
    // Attributes 0x6 leave out the non-volatile bit, so ApplyScenario sets these flags afresh at
    // every boot. A flag the file does not give creates no variable, which differs from giving it
    // as 0.
    for (auto &fl : flags)
      if (sb->get(fl.key))
        out.variables.push_back(
            {fl.name, EFI_GLOBAL_VARIABLE, 0x6, {static_cast<uint8_t>(r.Int(*sb, fl.key, "secure_boot", 0, 0, 1))}});
  }
}

// The key must be present, because the result of Str is dereferenced unchecked; callers test for
// it first. An unknown name ends in Fail, and no return follows it.
EFI_STATUS StatusNamed(const Reader &r, const toml::table &t, const char *key, const std::string &field,
                       std::span<const std::pair<const char *, EFI_STATUS>> names) {
  const std::string name = *r.Str(t, key, field);
  std::string known;
  for (const auto &[n, status] : names) {
    if (name == n) return status;
    // The list of names grows as the search goes on, so it is complete exactly when nothing
    // matched and the message needs it.
    known += (known.empty() ? "" : ", ") + std::string(n);
  }
  r.Fail(t.get(key), Reader::Join(field, key), "unknown status '" + name + "' (" + known + ")");
}

// The variable flash parts platforms carry: the default store's 64 KiB up
// to a few MiB.
constexpr uint64_t kFewestNonVolatileStorage = VariableStoreLimits{}.nonVolatileStorage;
constexpr uint64_t kMostNonVolatileStorage = 16ull << 20;

// A store that refuses the firmware's writes, as a worn or locked flash
// part does; the host's own preloads still land.
void ReadVariableStore(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "variable_store", "");
  if (!t) return;
  r.Keys(*t, "variable_store", {"refuse_writes", "from_boot", "non_volatile_size"});
  // Without the key nonVolatileStorage stays empty, which is distinct from any size. The upper
  // bound, 16 MiB, is given to Size; the lower one is checked separately below.
  if (t->get("non_volatile_size"))
    out.nonVolatileStorage = r.Size(*t, "non_volatile_size", "variable_store", 0, kMostNonVolatileStorage);
  if (out.nonVolatileStorage && *out.nonVolatileStorage < kFewestNonVolatileStorage)
    r.Fail(t->get("non_volatile_size"), "variable_store.non_volatile_size",
           "must be at least " + Reader::SizeText(kFewestNonVolatileStorage));
  static constexpr std::pair<const char *, EFI_STATUS> kRefusals[] = {{"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
                                                                      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
                                                                      {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED}};
  // Without refuse_writes there is no fault, so a from_boot alone is refused rather than silently
  // ignored. The storage size read above is kept either way.
  if (!t->get("refuse_writes")) {
    if (t->get("from_boot")) r.Fail(t->get("from_boot"), "variable_store.from_boot", "needs refuse_writes");
    return;
  }
  VariableStoreFault fault;
  fault.status = StatusNamed(r, *t, "refuse_writes", "variable_store", kRefusals);
  // Boots count from 1, so the default refuses writes from the first boot on.
  fault.fromBoot = static_cast<unsigned>(r.Int(*t, "from_boot", "variable_store", 1, 1, 1000000));
  out.refuseVariableWrites = fault;
}

}  // namespace sim::scenario::detail
