/*
 * Parses four optional tables of a scenario into settings, and later builds the components those
 * settings describe. A reader returns early when its table is missing, leaving the scenario
 * untouched, and otherwise fills one member of out.chipsetConsole after its checks.
 * ChipsetConsoleComponents then takes that structure, sets the tokens two of the components need,
 * and creates one component for each setting present. The console phase component is held apart
 * from the others because AddHobs has to reach it again.
 */
#include "sim/scenario/chipset_console_section.h"

#include "sim/components/platform_tpl_callback.h"
#include "sim/platform.h"
#include "sim/scenario/scenario.h"
#include "zynboot/pcd_tokens.h"

namespace sim::scenario {

namespace detail {

namespace {

// The closed list of names a scenario may use for these answers; Answer passes it to StatusNamed
// for the lookup.
constexpr std::pair<const char *, EFI_STATUS> kAnswers[] = {
    {"EFI_SUCCESS", EFI_SUCCESS},           {"EFI_ALREADY_STARTED", EFI_ALREADY_STARTED},
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR}, {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
    {"EFI_NOT_READY", EFI_NOT_READY},       {"EFI_NOT_FOUND", EFI_NOT_FOUND},
};

// True only if the device path is a chain of whole nodes whose end-entire node is exactly the last
// four bytes. The bytes 7F FF 04 00 alone pass; an empty path, a node running past the buffer or
// bytes after the end node do not.
bool EndsWithinItself(const std::vector<uint8_t> &path) {
  size_t at = 0;
  // A node header is four bytes: type, subtype and a 16-bit length. The subtraction cannot wrap,
  // since a step is taken only after the length is known to fit in what is left.
  while (path.size() - at >= 4) {
    // The length is little-endian and counts the header. One below 4 is refused, as a length of 0
    // would keep the loop on the same node for good.
    const size_t length = path[at + 2] | (path[at + 3] << 8);
    if (length < 4 || length > path.size() - at) return false;
    // Subtype 0xFF ends the entire path. An end-of-instance node has another subtype, so it is
    // stepped over like an ordinary node and a path of several instances can pass.
    const bool end = path[at] == 0x7F && path[at + 1] == 0xFF;
    at += length;
    if (end) return at == path.size() && length == 4;
  }
  return false;
}

// A missing key means the component answers EFI_SUCCESS; the name lookup runs only on a key that
// is there.
EFI_STATUS Answer(const Reader &r, const toml::table &t, const char *key, const std::string &field) {
  return t.get(key) ? StatusNamed(r, t, key, field, kAnswers) : EFI_SUCCESS;
}

}  // namespace

void ReadGopPlatform(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "gop_platform", "");
  if (!t) return;
  const std::string f = "gop_platform";
  r.Keys(*t, f, {"revision", "maximum", "current", "get_maximum", "get_current", "install"});
  components::GopPlatformSettings s;
  s.revision = static_cast<UINT32>(r.Int(*t, "revision", f, 1, 0, 0xFFFFFFFF));
  s.maximum = static_cast<UINT32>(r.Int(*t, "maximum", f, 3, 0, 0xFFFFFFFF));
  s.current = static_cast<UINT32>(r.Int(*t, "current", f, 0, 0, 0xFFFFFFFF));
  s.getMaximum = Answer(r, *t, "get_maximum", f);
  s.getCurrent = Answer(r, *t, "get_current", f);
  const std::string install = r.Str(*t, "install", f, "with_graphics_output");
  // The default passes this test, so whenever Fail is reached the key exists and the error can
  // point at it.
  if (install != "with_graphics_output" && install != "at_boot_start")
    r.Fail(t->get("install"), Reader::Join(f, "install"), "must be with_graphics_output or at_boot_start");
  s.withGraphicsOutput = install == "with_graphics_output";
  out.chipsetConsole.gopPlatform = s;
}

void ReadTrustedDevices(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "trusted_devices", "");
  if (!t) return;
  const std::string f = "trusted_devices";
  r.Keys(*t, f, {"mode", "connect_consoles", "configure", "input_filter", "connect", "console_path"});
  components::TrustedDeviceSettings s;
  s.mode = static_cast<UINT8>(r.Int(*t, "mode", f, 1, 0, 255));
  s.connectConsoles = r.Bool(*t, "connect_consoles", f, true);
  s.configure = Answer(r, *t, "configure", f);
  s.inputFilter = r.Bool(*t, "input_filter", f, false);
  if (const toml::node *n = t->get("connect")) {
    const toml::array *list = n->as_array();
    if (!list) r.Fail(n, Reader::Join(f, "connect"), "must be a list of [bus, device, function]");
    for (const toml::node &entry : *list) {
      const toml::array *at = entry.as_array();
      // The entry must be three integers before the values are dereferenced below; a string or a
      // float among them would give an empty optional.
      if (!at || at->size() != 3 || !at->is_homogeneous<int64_t>())
        r.Fail(&entry, Reader::Join(f, "connect"), "each entry is [bus, device, function]");
      const int64_t bus = *(*at)[0].value<int64_t>(), dev = *(*at)[1].value<int64_t>(), fn = *(*at)[2].value<int64_t>();
      // These are the limits of a PCI address: 8 bits of bus, 5 of device and 3 of function.
      // Checking first means the casts to uint8_t lose nothing.
      if (bus < 0 || bus > 255 || dev < 0 || dev > 31 || fn < 0 || fn > 7)
        r.Fail(&entry, Reader::Join(f, "connect"), "bus 0..255, device 0..31, function 0..7");
      s.connect.push_back({static_cast<uint8_t>(bus), static_cast<uint8_t>(dev), static_cast<uint8_t>(fn)});
    }
  }
  if (const toml::table *path = r.Table(*t, "console_path", f)) {
    const std::string pf = Reader::Join(f, "console_path");
    r.Keys(*path, pf, {"available"}, {kDataKeys});
    s.consolePathAvailable = r.Bool(*path, "available", pf, true);
    std::optional<std::vector<uint8_t>> bytes = r.Data(*path, pf, false);
    // The boot driver walks the path to its end node; one that has none
    // would send it past the value.
    if (!bytes || !EndsWithinItself(*bytes)) r.Fail(path, pf, "expected a device path ended by an end-entire node");
    s.consolePath = *bytes;
  }
  out.chipsetConsole.trustedDevices = s;
}

void ReadConsolePhase(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "console_phase", "");
  if (!t) return;
  const std::string f = "console_phase";
  r.Keys(*t, f, {"protocol", "width", "enable"});
  components::ConsolePhaseSettings s;
  s.protocol = r.Bool(*t, "protocol", f, true);
  // Width and enable are assigned only when given; otherwise the settings keep their initial
  // state. The fallbacks passed to the reader are therefore not used.
  if (t->get("width")) s.width = static_cast<UINT8>(r.Int(*t, "width", f, 0, 0, 255));
  if (t->get("enable")) s.enable = r.Bool(*t, "enable", f, false);
  out.chipsetConsole.consolePhase = s;
}

void ReadPlatformTplCallback(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "platform_tpl_callback", "");
  if (!t) return;
  // The table is a plain switch: its presence turns the component on, and the empty key list
  // refuses anything inside it.
  r.Keys(*t, "platform_tpl_callback", {});
  out.chipsetConsole.platformTplCallback = true;
}

}  // namespace detail

ChipsetConsoleComponents::ChipsetConsoleComponents(const ChipsetConsoleScenario &spec, Platform &platform) {
  // A platform with these components has their tokens in its PCD database;
  // they read FALSE unless the scenario's [[pcd]] entries say otherwise.
  if (spec.trustedDevices) platform.Pcd().SetBool(TrustedDevicesSupportedPcdToken, false);
  if (spec.consolePhase) platform.Pcd().SetBool(ConsolePhase2SkipPcdToken, false);
  // A shared_ptr<void> made from make_shared remembers how to destroy the real type, so unrelated
  // components can share one vector.
  if (spec.gopPlatform) components_.push_back(std::make_shared<components::GopPlatform>(platform, *spec.gopPlatform));
  if (spec.trustedDevices)
    components_.push_back(std::make_shared<components::TrustedDevices>(platform, *spec.trustedDevices));
  if (spec.platformTplCallback) components_.push_back(std::make_shared<components::PlatformTplCallback>(platform));
  if (spec.consolePhase) consolePhase_ = std::make_shared<components::ConsolePhase>(platform, *spec.consolePhase);
}

ChipsetConsoleComponents::~ChipsetConsoleComponents() = default;

void ChipsetConsoleComponents::AddHobs(HobBuilder &hobs) const {
  // The cast back from void is valid because the constructor stores nothing but a ConsolePhase in
  // this pointer. Without that component no HOB is added.
  if (consolePhase_) static_cast<const components::ConsolePhase *>(consolePhase_.get())->AddHobs(hobs);
}

}  // namespace sim::scenario
