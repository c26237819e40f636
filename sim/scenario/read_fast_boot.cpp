// Readers of the fast-boot components' sections: the policy component
// (its settings and the faults of its record), the hook protocol and the
// optional handler.
#include "sim/scenario/scenario_reader.h"

namespace sim::scenario::detail {
namespace {

// Turns the boolean into exactly 1 or 0, the form in which the UINT8 switches of the policy
// settings are stored.
UINT8 Flag(const Reader &r, const toml::table &t, const char *key, const std::string &field, bool def) {
  return r.Bool(t, key, field, def) ? 1 : 0;
}

// A missing key gives an empty list. Otherwise the pairs come back in file order with duplicates
// kept: [[1, 6], [3, 0]] becomes {1, 6}, {3, 0}.
std::vector<std::array<uint8_t, 2>> ClassPairs(const Reader &r, const toml::table &t, const char *key,
                                               const std::string &field) {
  std::vector<std::array<uint8_t, 2>> out;
  const toml::node *n = t.get(key);
  if (n == nullptr) return out;
  const std::string f = field + "." + key;
  const toml::array *list = n->as_array();
  if (list == nullptr) r.Fail(n, f, "expected a list of [base class, sub-class] pairs");
  for (size_t i = 0; i < list->size(); ++i) {
    const toml::array *pair = (*list)[i].as_array();
    const std::string e = fmt::format("{}[{}]", f, i);
    // The size is checked before the inner loop indexes elements 0 and 1. As with the null check
    // above, this relies on Fail not returning.
    if (pair == nullptr || pair->size() != 2) r.Fail(&(*list)[i], e, "expected [base class, sub-class]");
    std::array<uint8_t, 2> classes{};
    for (size_t j = 0; j < 2; ++j) {
      auto v = (*pair)[j].value<int64_t>();
      // The is_integer test is needed beside value<int64_t>(), because toml++ also converts a
      // whole float such as 1.0. The range test makes the cast to uint8_t lossless.
      if (!(*pair)[j].is_integer() || !v || *v < 0 || *v > 0xFF) r.Fail(&(*pair)[j], e, "expected a byte (0 to 255)");
      classes[j] = static_cast<uint8_t>(*v);
    }
    out.push_back(classes);
  }
  return out;
}

}  // namespace

// Without the table, out.fastBootPolicy stays as it was. A table that is present but empty still
// yields a policy, with fast boot enabled and the other flags 0.
void ReadFastBootPolicy(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "fast_boot_policy", "");
  if (!t) return;
  const std::string f = "fast_boot_policy";
  // Each setting read from this table below has its key in this list, so a new setting has to be
  // added in both places.
  r.Keys(*t, f,
         {"enabled", "s4_fast_boot", "ignore_s4_rule", "check_boot_order", "check_legacy_checksum", "storage_mode",
          "normal_consoles", "usb_mode", "usb_device_entry", "usb_device_data", "connect_ps2", "run_connect_hooks",
          "connect_serial", "connect_network_recursive", "connect_nvme", "connect_ufs", "skip_class_list",
          "direct_launch", "fault"});
  components::FastBootPolicySpec spec;
  // A reference into spec, so the assignments below fill the object that is moved into the
  // scenario at the end.
  FastBootPolicy &s = spec.settings;
  s.FastBootEnabled = Flag(r, *t, "enabled", f, true);
  s.S4FastBoot = static_cast<UINT32>(r.Int(*t, "s4_fast_boot", f, 0, 0, 0xFFFFFFFF));
  s.IgnoreS4Rule = Flag(r, *t, "ignore_s4_rule", f, false);
  s.CheckBootOrder = Flag(r, *t, "check_boot_order", f, false);
  s.CheckLegacyChecksum = Flag(r, *t, "check_legacy_checksum", f, false);
  s.StorageMode = static_cast<UINT8>(r.Int(*t, "storage_mode", f, 0, 0, 0xFF));
  s.NormalConsoles = Flag(r, *t, "normal_consoles", f, false);
  s.UsbMode = static_cast<UINT8>(r.Int(*t, "usb_mode", f, 0, 0, 0xFF));
  // TOML integers are signed 64-bit, so the bound is INT64_MAX and not the full range of the
  // UINT64 field.
  s.UsbDeviceEntry = static_cast<UINT64>(r.Int(*t, "usb_device_entry", f, 0, 0, INT64_MAX));
  if (const toml::table *data = r.Table(*t, "usb_device_data", f)) {
    const std::string df = f + ".usb_device_data";
    r.Keys(*data, df, {}, {kDataKeys});
    std::vector<uint8_t> bytes = r.Data(*data, df, false).value_or(std::vector<uint8_t>{});
    // The settings hold a fixed-size array, so this check has to come before the copy. Shorter
    // data fills only the front of the array, and no data copies nothing.
    if (bytes.size() > sizeof(s.UsbDeviceData))
      r.Fail(data, df, fmt::format("at most {} bytes", sizeof(s.UsbDeviceData)));
    std::copy(bytes.begin(), bytes.end(), s.UsbDeviceData);
  }
  s.ConnectPs2 = Flag(r, *t, "connect_ps2", f, false);
  s.RunConnectHooks = Flag(r, *t, "run_connect_hooks", f, false);
  s.ConnectSerial = Flag(r, *t, "connect_serial", f, false);
  s.ConnectNetworkRecursive = Flag(r, *t, "connect_network_recursive", f, false);
  s.ConnectNvme = Flag(r, *t, "connect_nvme", f, false);
  s.ConnectUfs = Flag(r, *t, "connect_ufs", f, false);
  s.DirectLaunch = Flag(r, *t, "direct_launch", f, false);
  spec.skipClasses = ClassPairs(r, *t, "skip_class_list", f);
  if (const toml::table *fault = r.Table(*t, "fault", f)) {
    const std::string ff = f + ".fault";
    r.Keys(*fault, ff, {"uefi", "force_valid"}, {kDataKeys});
    spec.plantedRecord = r.Data(*fault, ff, false);
    // Leaving the record out is allowed, for instance to give force_valid alone; only a record
    // that is given with zero bytes is refused.
    if (spec.plantedRecord && spec.plantedRecord->empty()) r.Fail(fault, ff, "a planted record needs bytes");
    // Assigned only when the key is there, so that leaving it out stays distinct from writing
    // true.
    if (fault->get("uefi")) spec.plantedUefi = r.Bool(*fault, "uefi", ff, true);
    spec.forceValid = r.Bool(*fault, "force_valid", ff, false);
  }
  // Stored only after every check has passed, so a failing table leaves no half-read policy
  // behind.
  out.fastBootPolicy = std::move(spec);
}

void ReadFastBootHook(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "fast_boot_hook", "");
  if (!t) return;
  const std::string f = "fast_boot_hook";
  r.Keys(*t, f, {"before_launch", "before_start"});
  // Braced initialisers are evaluated left to right, so before_launch is read, and its errors are
  // reported, ahead of before_start.
  out.fastBootHook = components::FastBootHookSpec{ComponentStatus(r, *t, "before_launch", f),
                                                  ComponentStatus(r, *t, "before_start", f)};
}

void ReadFastBootHandler(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "fast_boot_handler", "");
  if (!t) return;
  const std::string f = "fast_boot_handler";
  r.Keys(*t, f, {"mode", "result", "connect_console_in"});
  components::FastBootHandlerSpec spec;
  const std::string mode = r.Str(*t, "mode", f, "launch");
  if (mode == "launch") {
    spec.mode = components::FastBootHandlerMode::Launch;
  } else if (mode == "return") {
    spec.mode = components::FastBootHandlerMode::Return;
  } else if (mode == "take_over") {
    spec.mode = components::FastBootHandlerMode::TakeOver;
  } else {
    // Reached only when the key is given, since a missing mode reads as "launch" and takes the
    // first branch. The node passed for the error position therefore exists.
    r.Fail(t->get("mode"), f + ".mode", "expected launch, return or take_over");
  }
  spec.result = ComponentStatus(r, *t, "result", f);
  spec.connectConsoleIn = r.Bool(*t, "connect_console_in", f, false);
  out.fastBootHandler = spec;
}

}  // namespace sim::scenario::detail
