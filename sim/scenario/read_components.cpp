// Readers of the sections of the platform components the provisioning and
// capsule steps meet: the chipset register, the secure-boot service, the
// capsule hook and the capsules handed over by the previous phase.
#include "sim/scenario/scenario_reader.h"
#include "uefi/capsule.h"

namespace sim::scenario::detail {

namespace {

// What a component may answer.
constexpr std::pair<const char *, EFI_STATUS> kComponentStatuses[] = {
    {"EFI_SUCCESS", EFI_SUCCESS},           {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR}, {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
    {"EFI_NOT_READY", EFI_NOT_READY},       {"EFI_NOT_FOUND", EFI_NOT_FOUND},
    {"EFI_ABORTED", EFI_ABORTED},           {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
};

}  // namespace

// Shared by the sections whose components answer with a status. Leaving the key out means
// EFI_SUCCESS; a caller that must tell "not given" from success has to test for the key itself, as
// ReadLegacyBios does.
EFI_STATUS ComponentStatus(const Reader &r, const toml::table &t, const char *key, const std::string &field) {
  if (!t.get(key)) return EFI_SUCCESS;
  return StatusNamed(r, t, key, field, kComponentStatuses);
}

void ReadChipsetRegister(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "chipset_register", "");
  if (!t) return;
  r.Keys(*t, "chipset_register", {"value"});
  out.chipsetRegister = static_cast<uint32_t>(r.Int(*t, "value", "chipset_register", 0, 0, 0xFFFFFFFF));
}

void ReadSecureBootService(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "secure_boot_service", "");
  if (!t) return;
  const std::string f = "secure_boot_service";
  r.Keys(*t, f, {"entry0", "entry1", "entry2", "entry3"});
  SecureBootServiceSpec spec;
  const char *const keys[] = {"entry0", "entry1", "entry2", "entry3"};
  // Keys and results are paired by index, entry2 filling results[2]. The loop runs over the
  // results, so that array may not have more elements than there are names; adding one means
  // adding a key in both lists above.
  for (size_t i = 0; i < spec.results.size(); ++i) spec.results[i] = ComponentStatus(r, *t, keys[i], f);
  out.secureBootService = spec;
}

void ReadCapsuleHook(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "capsule_hook", "");
  if (!t) return;
  r.Keys(*t, "capsule_hook", {"result"});
  // The section alone is enough to create the hook, which then reports EFI_SUCCESS unless "result"
  // names something else.
  out.capsuleHook = CapsuleHookSpec{ComponentStatus(r, *t, "result", "capsule_hook")};
}

void ReadUsbPolicy(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "usb_policy", "");
  if (!t) return;
  r.Keys(*t, "usb_policy", {"mode"});
  // A section without "mode" sets 0, while no section leaves the scenario's mode as it was.
  out.usbPolicyMode = static_cast<uint8_t>(r.Int(*t, "mode", "usb_policy", 0, 0, 0xFF));
}

void ReadCapsules(const Reader &r, const toml::table &root, Scenario &out) {
  auto capsules = r.Tables(root, "capsule", "");
  for (size_t i = 0; i < capsules.size(); ++i) {
    const std::string f = fmt::format("capsule[{}]", i);
    const toml::table &t = *capsules[i];
    r.Keys(t, f, {"guid", "flags", "hob_length"}, {kDataKeys});
    components::CapsuleSpec spec;
    spec.guid = r.RequiredGuid(t, "guid", f);
    spec.flags = static_cast<uint32_t>(r.Int(t, "flags", f, 0, 0, 0xFFFFFFFF));
    // The header's CapsuleImageSize is a UINT32.
    spec.payload = r.Data(t, f, false).value_or(std::vector<uint8_t>{});
    // The size field counts the header too. With its 28 bytes, the largest payload is 0xFFFFFFE3;
    // one byte more would not fit in 32 bits. The subtraction is on the constant side, so the test
    // itself cannot overflow.
    if (spec.payload.size() > 0xFFFFFFFFu - sizeof(EFI_CAPSULE_HEADER)) r.Fail(&t, f, "payload too large");
    // Set only when given, so a length of 0 can be asked for and is not confused with leaving the
    // key out. The upper limit is the largest integer TOML can hold.
    if (t.get("hob_length")) spec.hobLength = static_cast<uint64_t>(r.Int(t, "hob_length", f, 0, 0, INT64_MAX));
    out.capsules.push_back(std::move(spec));
  }
}

namespace {

// Names for the common device types. The order is also the order in which BbsType lists them in
// its error message.
constexpr std::pair<const char *, uint16_t> kBbsTypes[] = {
    {"floppy", BBS_FLOPPY}, {"harddisk", BBS_HARDDISK},     {"cdrom", BBS_CDROM},
    {"usb", BBS_USB},       {"network", BBS_EMBED_NETWORK}, {"bev", BBS_BEV_DEVICE},
};

// Accepts a name or a raw number. A missing key means a hard disk, and an integer is taken as it
// is within 16 bits, which allows types the table has no name for.
uint16_t BbsType(const Reader &r, const toml::table &t, const std::string &field) {
  const toml::node *n = t.get("type");
  if (n == nullptr) return BBS_HARDDISK;
  if (n->is_integer()) return static_cast<uint16_t>(r.Int(t, "type", field, 0, 0, 0xFFFF));
  std::string name = *r.Str(t, "type", field);
  std::string known;
  for (const auto &[text, type] : kBbsTypes) {
    if (name == text) return type;
    // Collects the names passed so far for the message: "floppy", then "floppy, harddisk", and so
    // on. It is complete only when no name matched, which is the one case that uses it.
    known += known.empty() ? text : std::string(", ") + text;
  }
  // Fail must not return here, as the function has no value to give after it.
  r.Fail(n, field + ".type", "expected one of " + known + " or a number");
}

// Reads a list in which no entry may be empty. A missing key and an empty list both give an empty
// result; a bad entry is reported with its index, such as legacy_bios.legacy_roms[1].
std::vector<std::string> StringList(const Reader &r, const toml::table &t, const char *key, const std::string &field) {
  std::vector<std::string> out;
  const toml::node *n = t.get(key);
  if (n == nullptr) return out;
  const toml::array *a = n->as_array();
  if (a == nullptr) r.Fail(n, field + "." + key, "expected a list of strings");
  for (size_t i = 0; i < a->size(); ++i) {
    auto s = (*a)[i].value<std::string>();
    if (!s || s->empty()) r.Fail(&(*a)[i], fmt::format("{}.{}[{}]", field, key, i), "expected a non-empty string");
    out.push_back(*s);
  }
  return out;
}

}  // namespace

void ReadLegacyBios(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "legacy_bios", "");
  if (!t) return;
  const std::string f = "legacy_bios";
  r.Keys(*t, f, {"legacy_roms", "late_null_rom_call", "legacy_boot_fails", "bbs"});
  components::LegacyBiosSpec spec;
  spec.legacyRoms = StringList(r, *t, "legacy_roms", f);
  spec.lateNullRomCall = r.Bool(*t, "late_null_rom_call", f, false);
  // Tested by presence, because ComponentStatus turns a missing key into EFI_SUCCESS and the
  // difference would be lost.
  if (t->get("legacy_boot_fails")) spec.legacyBootFails = ComponentStatus(r, *t, "legacy_boot_fails", f);
  auto entries = r.Tables(*t, "bbs", f);
  // The whole list is refused before any entry is read, so the number of entries kept can never
  // pass the limit.
  if (entries.size() > components::kMaxBbsEntries)
    r.Fail(t, f + ".bbs", fmt::format("at most {} entries", components::kMaxBbsEntries));
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string e = fmt::format("{}.bbs[{}]", f, i);
    const toml::table &b = *entries[i];
    r.Keys(b, e, {"type", "device", "description", "priority"});
    components::BbsEntrySpec entry;
    entry.deviceType = BbsType(r, b, e);
    entry.device = r.Str(b, "device", e, "");
    entry.description = r.Str(b, "description", e, "");
    // The description is read from the legacy region as a NUL-terminated
    // ASCII string in a slot of its own.
    if (entry.description.size() > components::kBbsDescriptionMax)
      r.Fail(b.get("description"), e + ".description",
             fmt::format("at most {} characters", components::kBbsDescriptionMax));
    // The casts matter where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // be compared wrongly. A NUL is refused as well, since it would end the string early.
    for (char c : entry.description)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
        r.Fail(b.get("description"), e + ".description", "printable ASCII only");
    // Without a priority an entry gets its own index, so the third one gets 2 and the file order
    // becomes the boot order.
    entry.priority = static_cast<uint16_t>(r.Int(b, "priority", e, static_cast<int64_t>(i), 0, 0xFFFF));
    spec.entries.push_back(std::move(entry));
  }
  out.legacyBios = std::move(spec);
}

void ReadRaid(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "raid", "");
  if (!t) return;
  r.Keys(*t, "raid", {"blocking_driver", "blocking_status"});
  components::RaidSpec spec;
  spec.blockingDriver = r.Bool(*t, "blocking_driver", "raid", true);
  // Assigned only if the key is there; otherwise the status keeps the state the structure starts
  // with.
  if (t->get("blocking_status"))
    spec.blockingStatus = static_cast<uint8_t>(r.Int(*t, "blocking_status", "raid", 0, 0, 255));
  out.raid = spec;
}

void ReadPreDiscoveryHook(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "pre_discovery_hook", "");
  if (!t) return;
  r.Keys(*t, "pre_discovery_hook", {"result"});
  // The result is stored even if it is EFI_SUCCESS, so an empty section differs from no section,
  // which leaves the scenario's hook alone.
  out.preDiscoveryHook = ComponentStatus(r, *t, "result", "pre_discovery_hook");
}

}  // namespace sim::scenario::detail
