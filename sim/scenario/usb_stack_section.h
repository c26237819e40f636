// Reading the [usb_stack] section of a scenario (docs/scenario.md). The
// reader is a template over the scenario reader, so the loader hooks it in
// with one call.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <toml++/toml.h>

#include "sim/scenario/usb_stack_scenario.h"

namespace sim::scenario {

// Returns nullopt when the root has no usb_stack table, so a missing section differs from an empty
// one, which yields a scenario full of defaults. The code after a failed check goes on to use the
// value just checked, such as a->size() after the null test, so the reader's Fail must not return.
template <class R>
std::optional<UsbStackScenario> ReadUsbStackSection(const R &r, const toml::table &root) {
  const toml::table *t = r.Table(root, "usb_stack", "");
  if (!t) return std::nullopt;
  const std::string f = "usb_stack";
  // Each key read below is named in this list, so a new setting has to be added in both places.
  r.Keys(*t, f,
         {"present", "global_data", "controller_table", "flags", "options", "smm_available", "smi_command",
          "smm_request_enabled", "memory_policy", "table_smm_ready", "table_smm_ready_byte", "map_through_iommu",
          "page_budget", "iommu", "smm_control", "record", "device_entries", "controller"});
  UsbStackScenario s;
  auto &u = s.stack;
  s.present = r.Bool(*t, "present", f, true);
  u.globalData = r.Bool(*t, "global_data", f, true);
  u.controllerTable = r.Bool(*t, "controller_table", f, true);
  // The field's current value is passed as the default, so an omitted key keeps what
  // UsbStackSettings starts with. The bounds match the width of the field, which keeps the
  // narrowing casts here and below from dropping bits.
  u.flags = static_cast<uint32_t>(r.Int(*t, "flags", f, u.flags, 0, 0xFFFFFFFF));
  u.options = static_cast<uint32_t>(r.Int(*t, "options", f, u.options, 0, 0xFFFFFFFF));
  u.smmAvailable = static_cast<uint8_t>(r.Int(*t, "smm_available", f, u.smmAvailable, 0, 255));
  u.smiCommand = static_cast<uint8_t>(r.Int(*t, "smi_command", f, u.smiCommand, 0, 255));
  u.smmRequestEnabled = static_cast<uint8_t>(r.Int(*t, "smm_request_enabled", f, u.smmRequestEnabled, 0, 255));
  u.memoryPolicy = static_cast<uint8_t>(r.Int(*t, "memory_policy", f, u.memoryPolicy, 0, 255));
  // TOML integers are signed 64-bit, so the upper bound is INT64_MAX and a value with bit 63 set
  // cannot be written in a scenario.
  u.tableSmmReady64 =
      static_cast<uint64_t>(r.Int(*t, "table_smm_ready", f, static_cast<int64_t>(u.tableSmmReady64), 0, INT64_MAX));
  u.tableSmmReady8 = static_cast<uint8_t>(r.Int(*t, "table_smm_ready_byte", f, u.tableSmmReady8, 0, 255));
  s.mapThroughIommu = r.Bool(*t, "map_through_iommu", f, false);
  s.pageBudget = static_cast<uint32_t>(r.Int(*t, "page_budget", f, 0, 0, 0xFFFFFFFF));
  s.iommu = r.Bool(*t, "iommu", f, false);
  s.smmControl = r.Bool(*t, "smm_control", f, true);
  if (const toml::node *n = t->get("record")) {
    const toml::array *a = n->as_array();
    // The positions in the list are not the record offsets: the third value, recordBytes[2], is
    // for record byte 3.
    if (!a || a->size() != 3) r.Fail(n, f + ".record", "expected three bytes: record bytes 0, 1 and 3");
    for (size_t k = 0; k < 3; ++k) {
      auto v = (*a)[k].template value<int64_t>();
      // The is_integer test is needed beside the value lookup because toml++ converts between
      // types where nothing is lost, so 3.0 would otherwise pass as 3.
      if (!(*a)[k].is_integer() || !v || *v < 0 || *v > 255)
        r.Fail(&(*a)[k], fmt::format("{}.record[{}]", f, k), "must be between 0 and 255");
      u.recordBytes[k] = static_cast<uint8_t>(*v);
    }
  }
  if (const toml::node *n = t->get("device_entries")) {
    const toml::array *a = n->as_array();
    // The list's count is one byte wide at the stack's interface.
    if (!a || a->size() > 255) r.Fail(n, f + ".device_entries", "expected a list of at most 255 entries");
    for (size_t k = 0; k < a->size(); ++k) {
      const std::string ef = fmt::format("{}.device_entries[{}]", f, k);
      auto text = (*a)[k].template value<std::string>();
      // Two digits make one byte. The length is checked first so that each substr below yields
      // exactly two characters.
      if (!text || text->size() != 2 * UsbDeviceListEntrySize)
        r.Fail(&(*a)[k], ef, "expected 32 hex digits (one 16-byte entry)");
      std::array<uint8_t, UsbDeviceListEntrySize> entry{};
      for (size_t b = 0; b < entry.size(); ++b) {
        const std::string pair = text->substr(2 * b, 2);
        // Both characters are tested because stoul alone is too lenient: it would skip the blank
        // in " 5" and stop early in "5g", giving 5 both times. The casts keep isxdigit defined for
        // characters with negative values.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
          r.Fail(&(*a)[k], ef, "not a hex digit in '" + pair + "'");
        entry[b] = static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
      }
      u.deviceEntries.push_back(entry);
    }
  }

  auto list = r.Tables(*t, "controller", f);
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string cf = fmt::format("{}.controller[{}]", f, i);
    const toml::table &c = *list[i];
    r.Keys(c, cf,
           {"usb", "cap_length", "hci_version", "max_slots", "max_ports", "scratchpads", "context_64", "page_size",
            "capabilities", "legacy_control", "bar64", "bar_base", "faults"});
    UsbControllerSettings cs;
    auto &x = cs.xhci;
    cs.usb = static_cast<size_t>(r.Int(c, "usb", cf, 0, 0, 255));
    const toml::array *usb = root.get("usb") ? root.get("usb")->as_array() : nullptr;
    // The index is checked against the root's [[usb]] list, so an entry needs that list to exist
    // even when it relies on the default index 0.
    if (!usb || cs.usb >= usb->size()) r.Fail(c.get("usb"), cf + ".usb", "no such [[usb]] controller");
    x.capLength = static_cast<uint8_t>(r.Int(c, "cap_length", cf, x.capLength, 0x20, 0xFC));
    // Operational registers start at this offset and are accessed as dwords, so 0x22 is refused.
    // 0xFC is the largest multiple of 4 that fits the one-byte field.
    if (x.capLength % 4) r.Fail(c.get("cap_length"), cf + ".cap_length", "must be a multiple of 4");
    x.hciVersion = static_cast<uint16_t>(r.Int(c, "hci_version", cf, x.hciVersion, 0, 0xFFFF));
    x.maxSlots = static_cast<uint8_t>(r.Int(c, "max_slots", cf, x.maxSlots, 0, 255));
    x.maxPorts = static_cast<uint8_t>(r.Int(c, "max_ports", cf, x.maxPorts, 1, 255));
    // xHCI reports the scratchpad count in ten bits, hence the limit of 1023.
    x.maxScratchpadBuffers = static_cast<uint16_t>(r.Int(c, "scratchpads", cf, x.maxScratchpadBuffers, 0, 1023));
    x.contextSize64 = r.Bool(c, "context_64", cf, x.contextSize64);
    x.pageSize = static_cast<uint32_t>(r.Int(c, "page_size", cf, x.pageSize, 0, 0xFFFF));
    x.legacyControlAtPowerOn =
        static_cast<uint32_t>(r.Int(c, "legacy_control", cf, x.legacyControlAtPowerOn, 0, 0xFFFFFFFF));
    cs.bar64 = r.Bool(c, "bar64", cf, false);
    cs.barBase = static_cast<uint64_t>(r.Int(c, "bar_base", cf, 0, 0, INT64_MAX));
    if (cs.barBase % 0x10000) r.Fail(c.get("bar_base"), cf + ".bar_base", "must be 64 KiB aligned");
    // The limit works out to 0xFFFF0000, the last 64 KiB aligned base below 4 GiB. That base is
    // accepted for a 32-bit BAR, while 0x100000000 needs bar64.
    if (cs.barBase > 0xFFFFFFFFull - 0xFFFF && !cs.bar64)
      r.Fail(c.get("bar_base"), cf + ".bar_base", "a 32-bit BAR lies below 4 GiB");
    if (const toml::node *n = c.get("capabilities")) {
      const toml::array *a = n->as_array();
      if (!a) r.Fail(n, cf + ".capabilities", "expected a list of capability names");
      // An explicit empty list asks for no capabilities at all, whereas leaving the key out keeps
      // the parameters' defaults; the flag tells the two apart.
      if (a->empty()) x.noCapabilities = true;
      // Only protocol capabilities use up a port number, in list order. For usb2, legacy, usb3.1
      // the first gets port 1, legacy gets none and usb3.1 gets port 2.
      uint8_t port = 1;
      for (size_t k = 0; k < a->size(); ++k) {
        auto name = (*a)[k].template value<std::string>();
        using K = devices::XhciCapability::Kind;
        devices::XhciCapability cap;
        if (name && *name == "legacy") {
          cap.kind = K::LegacySupport;
        } else if (name && *name == "debug") {
          cap.kind = K::Debug;
        } else if (name && (*name == "usb2" || *name == "usb3.0" || *name == "usb3.1" || *name == "usb3.2")) {
          cap.kind = K::Protocol;
          cap.major = *name == "usb2" ? 2 : 3;
          // The minor revision is BCD, so usb3.1 becomes major 3, minor 0x10, and usb3.2 minor
          // 0x20. Both usb2 and usb3.0 end up with minor 0.
          cap.minor = *name == "usb3.1" ? 0x10 : *name == "usb3.2" ? 0x20 : 0;
          cap.firstPort = port++;
        } else {
          r.Fail(&(*a)[k], fmt::format("{}.capabilities[{}]", cf, k),
                 "expected legacy, usb2, usb3.0, usb3.1, usb3.2 or debug");
        }
        x.capabilities.push_back(cap);
      }
    }
    if (const toml::node *n = c.get("faults")) {
      const toml::array *a = n->as_array();
      if (!a) r.Fail(n, cf + ".faults", "expected a list of fault names");
      // Faults are independent flags: several can be combined in any order, and repeating a name
      // changes nothing.
      for (size_t k = 0; k < a->size(); ++k) {
        auto name = (*a)[k].template value<std::string>();
        if (name && *name == "below_4gb_exhausted") {
          cs.below4GbExhausted = true;
        } else if (name && *name == "allocate_fails") {
          cs.allocateFails = true;
        } else if (name && *name == "map_fails") {
          cs.mapFails = true;
        } else if (name && *name == "map_short") {
          cs.mapShort = true;
        } else {
          r.Fail(&(*a)[k], fmt::format("{}.faults[{}]", cf, k),
                 "expected below_4gb_exhausted, allocate_fails, map_fails or map_short");
        }
      }
    }
    s.controllers.push_back(std::move(cs));
  }
  return s;
}

}  // namespace sim::scenario
