// The firmware sections: the boot mode, firmware volumes and what their
// images do, the dispatch order, HOBs, firmware areas and vendor protocols.
#include "sim/hob/firmware_area_table.h"
#include "sim/hob/hob_builder.h"
#include "sim/image/pe_builder.h"
#include "sim/scenario/scenario_reader.h"

namespace sim::scenario::detail {
namespace {

// The statuses an image may return when started.
constexpr std::pair<const char *, EFI_STATUS> kReturnStatuses[] = {{"EFI_SUCCESS", EFI_SUCCESS},
                                                                   {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
                                                                   {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
                                                                   {"EFI_NOT_FOUND", EFI_NOT_FOUND},
                                                                   {"EFI_ABORTED", EFI_ABORTED},
                                                                   {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
                                                                   {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
                                                                   {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED}};

// Serves both boot_mode and next_boot_mode. A missing key reads as "full", so a caller that must
// tell missing from full has to test for the key first.
EFI_BOOT_MODE BootModeNamed(const Reader &r, const toml::table &t, const std::string &field,
                            const char *key = "boot_mode") {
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
  std::string s = r.Str(t, key, field, "full");
  for (auto &[n, v] : names)
    if (s == n) return v;
  // No return follows, so this function depends on Fail never returning. The names in the message
  // are written out by hand and need updating together with the table above.
  r.Fail(t.get(key), Reader::Join(field, key),
         "unknown boot mode '" + s +
             "' (full, minimal, no_change, diagnostics, defaults, s3_resume, s4_resume, "
             "s5_resume, manufacturing, flash_update, recovery)");
}

// Returns nothing when the key is missing. Otherwise the whole word or the prefix up to the colon
// picks the kind, and the text after the colon is its argument. rfind(prefix, 0) == 0 is a
// starts-with test.
std::optional<BehaviourSpec> ReadBehaviour(const Reader &r, const toml::table &t, const std::string &field) {
  auto s = r.Str(t, "behaviour", field);
  if (!s) return std::nullopt;
  BehaviourSpec b;
  const std::string &v = *s;
  if (v == "os_loader") {
    b.kind = BehaviourSpec::Kind::OsLoader;
  } else if (v == "os_loader_no_exit") {
    b.kind = BehaviourSpec::Kind::OsLoaderNoExit;
  } else if (v.rfind("return:", 0) == 0 || v == "load_options" || v.rfind("load_options:", 0) == 0) {
    // Both forms share this branch because their status suffix is parsed the same way.
    // "return:EFI_NOT_FOUND" gives ReturnStatus with EFI_NOT_FOUND, and "load_options:EFI_ABORTED"
    // gives ReportLoadOptions with EFI_ABORTED.
    const bool reports = v.rfind("load_options", 0) == 0;
    b.kind = reports ? BehaviourSpec::Kind::ReportLoadOptions : BehaviourSpec::Kind::ReturnStatus;
    const size_t colon = v.find(':');
    // Only a bare "load_options" has no colon, and it keeps the status a new BehaviourSpec starts
    // with. "return:" with nothing after it fails, as the empty name matches no status.
    if (colon != std::string::npos) {
      const std::string name = v.substr(colon + 1);
      bool found = false;
      for (auto &[n, st] : kReturnStatuses)
        if (name == n) b.status = st, found = true;
      if (!found) r.Fail(t.get("behaviour"), field + ".behaviour", "unknown status '" + name + "'");
    }
  } else if (v.rfind("install:", 0) == 0) {
    b.kind = BehaviourSpec::Kind::InstallProtocol;
    // 8 is the length of "install:", so the rest of the text must parse as a GUID on its own.
    auto g = Reader::ParseGuid(v.substr(8));
    if (!g) r.Fail(t.get("behaviour"), field + ".behaviour", "install: needs a protocol GUID");
    b.protocol = *g;
  } else if (v.rfind("entry:", 0) == 0) {
    b.kind = BehaviourSpec::Kind::Entry;
    // 6 is the length of "entry:". The name is taken as it stands, without a check here that such
    // an entry exists.
    b.entry = v.substr(6);
  } else {
    r.Fail(t.get("behaviour"), field + ".behaviour",
           "expected os_loader, os_loader_no_exit, return:<EFI status>, install:<GUID>, load_options[:<EFI status>] "
           "or entry:<name>");
  }
  return b;
}

// `subtype` makes a freeform file's data one EFI_SECTION_FREEFORM_SUBTYPE_GUID
// section of that sub-type; `codes` gives that data as a UINT16 count and
// the UINT16 codes (the device-type order file's layout).
void ReadFreeformSubtype(const Reader &r, const toml::table &t, const std::string &ff, FvFileEntry &file) {
  const toml::node *codes = t.get("codes");
  // The two checks chain: codes need a subtype and a subtype needs a freeform file, so codes can
  // only ever replace the data of a freeform file.
  if (t.get("subtype")) {
    if (file.type != EFI_FV_FILETYPE_FREEFORM)
      r.Fail(t.get("subtype"), ff + ".subtype", "only a freeform file holds a sub-type section");
    file.subtype = r.Guid(t, "subtype", ff);
  } else if (codes) {
    r.Fail(codes, ff + ".codes", "needs a subtype: the codes are the data of a sub-type section");
  }
  // With a subtype alone, the section's data is what the caller already read into file.raw from
  // the ordinary data keys.
  if (!codes) return;
  // The codes overwrite file.raw at the end, so a second source of data would be lost silently if
  // it were not refused here.
  for (const char *key : kDataKeys)
    if (t.get(key)) r.Fail(codes, ff + ".codes", fmt::format("give the data as codes or as {}, not both", key));
  const toml::array *a = codes->as_array();
  if (!a) r.Fail(codes, ff + ".codes", "expected a list of 16-bit codes");
  // The count is written as 16 bits; 65536 codes would be recorded as 0.
  if (a->size() > 0xFFFF) r.Fail(codes, ff + ".codes", "at most 65535 codes fit the 16-bit count");
  std::vector<uint8_t> data;
  // Appends the low byte first, so 0x0203 is stored as 03 02 whatever the byte order of the host.
  auto put16 = [&data](uint64_t v) {
    data.push_back(static_cast<uint8_t>(v));
    data.push_back(static_cast<uint8_t>(v >> 8));
  };
  // The count goes in front of the codes: [1, 0x0203] becomes the bytes 02 00 01 00 03 02.
  put16(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    auto v = (*a)[i].value<int64_t>();
    if (!(*a)[i].is_integer() || !v || *v < 0 || *v > 0xFFFF)
      r.Fail(&(*a)[i], fmt::format("{}.codes[{}]", ff, i), "expected an integer between 0 and 0xFFFF");
    put16(static_cast<uint64_t>(*v));
  }
  file.raw = std::move(data);
}

}  // namespace

void ReadPlatform(const Reader &r, const toml::table &root, Scenario &out) {
  if (const toml::table *p = r.Table(root, "platform", "")) {
    r.Keys(*p, "platform", {"boot_mode", "next_boot_mode"});
    out.bootMode = BootModeNamed(r, *p, "platform");
    // The key is tested first because BootModeNamed would turn a missing one into "full" and so
    // set a next boot mode that the scenario did not ask for.
    if (p->get("next_boot_mode")) out.nextBootMode = BootModeNamed(r, *p, "platform", "next_boot_mode");
  }
}

// Appends one volume per table, in file order. ReadDispatch looks up names in out.volumes and
// ReadFirmwareAreas counts its trusted entries, so both need this to have run before them.
void ReadFirmwareVolumes(const Reader &r, const toml::table &root, Scenario &out) {
  auto fvs = r.Tables(root, "firmware_volume", "");
  for (size_t i = 0; i < fvs.size(); ++i) {
    std::string f = fmt::format("firmware_volume[{}]", i);
    r.Keys(*fvs[i], f, {"name", "trusted", "file"});
    FirmwareVolumeEntry fv;
    fv.name = r.Guid(*fvs[i], "name", f);
    // Volumes are trusted unless the scenario says otherwise, the opposite of the default for a
    // firmware area.
    fv.trusted = r.Bool(*fvs[i], "trusted", f, true);
    auto files = r.Tables(*fvs[i], "file", f);
    for (size_t j = 0; j < files.size(); ++j) {
      std::string ff = fmt::format("{}.file[{}]", f, j);
      const toml::table &t = *files[j];
      r.Keys(t, ff,
             {"name", "type", "ui", "image", "behaviour", "subsystem", "hex", "string", "ascii", "file", "subtype",
              "codes"});
      FvFileEntry file;
      file.name = r.RequiredGuid(t, "name", ff);
      std::string type = r.Str(t, "type", ff, "driver");
      static const std::pair<const char *, EFI_FV_FILETYPE> types[] = {{"driver", EFI_FV_FILETYPE_DRIVER},
                                                                       {"application", EFI_FV_FILETYPE_APPLICATION},
                                                                       {"freeform", EFI_FV_FILETYPE_FREEFORM},
                                                                       {"raw", EFI_FV_FILETYPE_RAW}};
      // Tracks whether a table entry matched, since file.type alone cannot show that the name was
      // unknown.
      bool known = false;
      for (auto &[n, v] : types)
        if (type == n) file.type = v, known = true;
      if (!known) r.Fail(t.get("type"), ff + ".type", "expected driver, application, freeform or raw");
      file.uiName = storage::Utf8ToUtf16(r.Str(t, "ui", ff, ""));
      file.behaviour = ReadBehaviour(r, t, ff);
      bool executable = file.type == EFI_FV_FILETYPE_DRIVER || file.type == EFI_FV_FILETYPE_APPLICATION;
      if (executable) {
        // A given image is used as it is. Otherwise one is built, whose subsystem may be 10 to 13,
        // the EFI range in the PE format: by default 11 (boot service driver) for a driver and 10
        // (application) for an application.
        if (t.get("image")) {
          file.image = r.FileBytes(t, "image", ff);
        } else {
          // A minimal PE image; what it does comes from its behaviour.
          uint16_t sub =
              static_cast<uint16_t>(r.Int(t, "subsystem", ff, file.type == EFI_FV_FILETYPE_DRIVER ? 11 : 10, 10, 13));
          // The buffer must hold at least the 16 bytes of the GUID that is copied over it next.
          std::vector<uint8_t> code(16, 0xC3);
          std::memcpy(code.data(), &file.name, 16);  // distinct bytes per file
          file.image = PeBuilder().Kind(PeKind::Pe32Plus).Subsystem(sub).AddSection(".text", code).Build();
        }
      } else if (auto d = r.Data(t, ff)) {
        file.raw = std::move(*d);
      }
      // Has to come after the type is known and the plain data is read: it checks the first and
      // may replace the second.
      ReadFreeformSubtype(r, t, ff, file);
      fv.files.push_back(std::move(file));
    }
    out.volumes.push_back(std::move(fv));
  }
}

// Each entry must name a file in a volume that was already read. The order is kept as written, and
// a GUID listed twice is stored twice. Without the order key, out.dispatchOrder is left alone.
void ReadDispatch(const Reader &r, const toml::table &root, Scenario &out) {
  if (const toml::table *d = r.Table(root, "dispatch", "")) {
    r.Keys(*d, "dispatch", {"order"});
    const toml::node *n = d->get("order");
    if (n) {
      const toml::array *a = n->as_array();
      if (!a) r.Fail(n, "dispatch.order", "expected a list of FV file GUIDs");
      for (size_t i = 0; i < a->size(); ++i) {
        auto s = (*a)[i].value<std::string>();
        // An element that is not a string gives no value, so it ends in the same "expected a GUID"
        // error as a malformed one.
        auto g = s ? Reader::ParseGuid(*s) : std::nullopt;
        if (!g) r.Fail(&(*a)[i], fmt::format("dispatch.order[{}]", i), "expected a GUID");
        bool present = false;
        // Searches the files of all volumes and compares only names; neither the file's type nor
        // the volume's trust matters here.
        for (auto &fv : out.volumes)
          for (auto &f : fv.files) present = present || f.name == *g;
        if (!present) r.Fail(&(*a)[i], fmt::format("dispatch.order[{}]", i), "no firmware volume file has this name");
        out.dispatchOrder.push_back(*g);
      }
    }
  }
}

void ReadHobs(const Reader &r, const toml::table &root, Scenario &out) {
  auto hobs = r.Tables(root, "hob", "");
  for (size_t i = 0; i < hobs.size(); ++i) {
    std::string f = fmt::format("hob[{}]", i);
    r.Keys(*hobs[i], f, {"guid"}, {kDataKeys});
    HobEntry h;
    h.guid = r.RequiredGuid(*hobs[i], "guid", f);
    // A HOB without data is allowed and gets an empty payload.
    h.data = r.Data(*hobs[i], f).value_or(std::vector<uint8_t>{});
    if (h.data.size() > kMaxGuidHobData) {
      const char *given = "hex";  // the one data key there is
      // Finds which data key was used, so that the error points at that key and not at the whole
      // table.
      for (const char *key : kDataKeys) given = hobs[i]->get(key) ? key : given;
      r.Fail(hobs[i]->get(given), Reader::Join(f, given),
             fmt::format("{} bytes of data; a GUID HOB holds at most {}", h.data.size(), kMaxGuidHobData));
    }
    out.hobs.push_back(std::move(h));
  }
}

void ReadFirmwareAreas(const Reader &r, const toml::table &root, Scenario &out) {
  // The table, one HOB, lists every trusted volume and then these areas.
  const std::string full = fmt::format("the firmware area table holds at most {} areas", kMaxFirmwareAreas);
  // Read again only to give errors a position. fvs[i] matches out.volumes[i] because
  // ReadFirmwareVolumes adds one volume per table in the same order.
  auto fvs = r.Tables(root, "firmware_volume", "");
  size_t volumes = 0;
  for (size_t i = 0; i < out.volumes.size(); ++i) {
    // The short circuit means that only trusted volumes are counted. The error lands on the first
    // volume that goes over the limit.
    if (out.volumes[i].trusted && ++volumes > kMaxFirmwareAreas)
      r.Fail(fvs[i], fmt::format("firmware_volume[{}]", i), full + " (the trusted volumes among them)");
  }
  auto areas = r.Tables(root, "firmware_area", "");
  for (size_t i = 0; i < areas.size(); ++i) {
    std::string f = fmt::format("firmware_area[{}]", i);
    // volumes + i is the number of entries ahead of this area. With a limit of 4 and 3 trusted
    // volumes, area 0 fits (3 < 4) and area 1 is refused (4 >= 4).
    if (volumes + i >= kMaxFirmwareAreas)
      r.Fail(areas[i], f, fmt::format("{} ({} of them the trusted volumes)", full, volumes));
    r.Keys(*areas[i], f, {"name", "address", "size", "attributes", "trusted"});
    FirmwareArea a;
    a.name = r.RequiredGuid(*areas[i], "name", f);
    // The address stops at INT64_MAX because TOML integers are signed. The bounds on size and
    // attributes below keep their casts to 32 bits lossless.
    a.address = static_cast<uint64_t>(r.Int(*areas[i], "address", f, 0, 0, INT64_MAX));
    a.size = static_cast<uint32_t>(r.Int(*areas[i], "size", f, 0, 0, 0xFFFFFFFF));
    a.attributes = static_cast<uint32_t>(r.Int(*areas[i], "attributes", f, 0, 0, 0xFFFFFFFF));
    // The key can only add the bit: if attributes already contains it, trusted = false does not
    // clear it.
    if (r.Bool(*areas[i], "trusted", f, false)) a.attributes |= kFirmwareAreaTrusted;
    out.firmwareAreas.push_back(a);
  }
}

// Keeps the GUIDs in file order and does not look for duplicates. The GUID is the only key, so a
// protocol entry carries no data or behaviour.
void ReadProtocols(const Reader &r, const toml::table &root, Scenario &out) {
  auto protos = r.Tables(root, "protocol", "");
  for (size_t i = 0; i < protos.size(); ++i) {
    std::string f = fmt::format("protocol[{}]", i);
    r.Keys(*protos[i], f, {"guid"});
    out.protocols.push_back(r.RequiredGuid(*protos[i], "guid", f));
  }
}

}  // namespace sim::scenario::detail
