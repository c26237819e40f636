// Reading the [bios_guard_update] section of a scenario (docs/scenario.md).
// A template over the scenario reader, so the loader hooks it in with one
// call.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <toml++/toml.h>

#include "sim/scenario/bios_guard_update_scenario.h"
#include "sim/scenario/spi_flash_section.h"
#include "zynboot/bios_guard_update.h"

namespace sim::scenario {

// Gives nullopt when the table is absent, so the caller can tell "no section" from a section with
// defaults. The code relies on r.Fail not returning: values are dereferenced straight after the
// checks that call it.
template <class R>
std::optional<BiosGuardUpdateScenario> ReadBiosGuardUpdateSection(const R &r, const toml::table &root) {
  const toml::table *t = r.Table(root, "bios_guard_update", "");
  if (!t) return std::nullopt;
  const std::string f = "bios_guard_update";
  r.Keys(*t, f,
         {"firmware_management", "smm_communication", "validation", "validation_status", "validation_key",
          "platform_protocol", "buffer_mb", "trigger_port", "fail_blocks", "no_status_from", "update_tool"});
  if (!root.get("spi_flash")) r.Fail(t, f, "needs a [spi_flash] section: BIOS Guard writes that flash");
  BiosGuardUpdateScenario s;
  if (const toml::node *n = t->get("firmware_management")) {
    const toml::array *a = n->as_array();
    if (!a) r.Fail(n, f + ".firmware_management", "expected a list of image types");
    // An empty list is accepted and gives no instance at all, unlike a missing key, which gives
    // one instance for the BIOS image.
    for (size_t i = 0; i < a->size(); ++i) {
      auto v = (*a)[i].template value<std::string>();
      // An entry that is not a string and a string that is not a GUID both end as nullopt, so one
      // test below refuses both.
      std::optional<EFI_GUID> g = v && *v == "bios" ? std::optional<EFI_GUID>(BiosImageTypeGuid)
                                  : v               ? R::ParseGuid(*v)
                                                    : std::nullopt;
      if (!g) r.Fail(&(*a)[i], fmt::format("{}.firmware_management[{}]", f, i), "expected \"bios\" or a GUID");
      s.firmwareManagement.push_back(*g);
    }
  } else {
    s.firmwareManagement = {BiosImageTypeGuid};
  }
  s.smmCommunication = r.Bool(*t, "smm_communication", f, true);
  s.validation = r.Bool(*t, "validation", f, true);
  // An EFI error number (26: EFI_SECURITY_VIOLATION), 0 for success: TOML
  // integers cannot hold the error bit.
  if (t->get("validation_status")) {
    auto n = static_cast<uint64_t>(r.Int(*t, "validation_status", f, 0, 0, 0xFFFF));
    // Sets the top bit that marks an EFI error: 26 becomes 0x800000000000001A. Zero has to stay
    // plain, or success would turn into an error.
    s.validationStatus = n == 0 ? 0 : (1ull << 63) | n;
  }
  s.validationKey = r.Str(*t, "validation_key", f, "");
  s.platformProtocol = r.Bool(*t, "platform_protocol", f, true);
  s.biosGuard.sizeMb = static_cast<uint8_t>(r.Int(*t, "buffer_mb", f, 1, 1, 255));
  s.biosGuard.triggerPort = static_cast<uint16_t>(r.Int(*t, "trigger_port", f, 0x880, 0, 0xFFFF));
  for (int64_t b : detail::IntList(r, *t, "fail_blocks", f)) s.failBlocks.push_back(static_cast<unsigned>(b));
  // Filled only when the key is given, because 0 is itself a valid value and must differ from "not
  // set".
  if (t->get("no_status_from"))
    s.noStatusFrom = static_cast<unsigned>(r.Int(*t, "no_status_from", f, 0, 0, 0xFFFFFFFF));
  if (const toml::table *tool = r.Table(*t, "update_tool", f)) {
    const std::string tf = f + ".update_tool";
    r.Keys(*tool, tf, {"file", "image", "package"});
    // The image bytes win if both keys are given; "file" is required only when there is no
    // "image".
    if (tool->get("image")) {
      s.toolImage = r.FileBytes(*tool, "image", tf);
    } else {
      s.toolFile = r.RequiredGuid(*tool, "file", tf);
    }
    s.package = r.FileBytes(*tool, "package", tf);
  }
  return s;
}

}  // namespace sim::scenario
