// Reading the [spi_flash] section of a scenario (docs/scenario.md). The
// reader is a template over the scenario reader, so the loader hooks it
// in with one call; the protected ranges become a GUID HOB of the scenario.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <toml++/toml.h>
#include <utility>
#include <vector>

#include "sim/components/protected_range_hob.h"
#include "sim/scenario/spi_flash_scenario.h"
#include "zynboot/bios_guard_flash.h"

namespace sim::scenario {

namespace detail {

// Returns an empty list for an absent key as well as for an empty array; a caller that must tell
// them apart tests t.get(key) first. Values are limited to 0..0xFFFFFFFF, which makes the later
// casts to uint32_t lossless.
template <class R>
std::vector<int64_t> IntList(const R &r, const toml::table &t, const char *key, const std::string &field) {
  std::vector<int64_t> out;
  const toml::node *n = t.get(key);
  if (!n) return out;
  const toml::array *a = n->as_array();
  if (!a) r.Fail(n, R::Join(field, key), "expected a list of integers");
  for (size_t i = 0; i < a->size(); ++i) {
    auto v = (*a)[i].template value<int64_t>();
    // The index in the message is that of the element, for example "spi_flash.denied_regions[2]",
    // and the line is the element's own.
    if (!(*a)[i].is_integer() || !v || *v < 0 || *v > 0xFFFFFFFF)
      r.Fail(&(*a)[i], fmt::format("{}[{}]", R::Join(field, key), i), "expected an integer 0..0xFFFFFFFF");
    out.push_back(*v);
  }
  return out;
}

}  // namespace detail

// Returns nullopt when the section is absent, so no flash board is described at all. An empty
// [spi_flash] table, in contrast, gives a full board from the defaults. Problems leave through
// r.Fail, and since that throws, a half-filled result does not reach the caller.
template <class R, class Hobs>
std::optional<SpiFlashScenario> ReadSpiFlashSection(const R &r, const toml::table &root, Hobs *hobs) {
  const toml::table *t = r.Table(root, "spi_flash", "");
  if (!t) return std::nullopt;
  const std::string f = "spi_flash";
  r.Keys(*t, f,
         {"bios_guard", "descriptor", "cycle_polls", "status_writes_disabled", "opcode_menu_locked", "erase_64k",
          "top_swap", "denied_regions", "smm", "bios_guard_service", "protected_ranges", "faults", "region",
          "region_register", "vscc", "chip", "clflush"});
  SpiFlashScenario s;
  auto &b = s.board;
  s.biosGuard = r.Bool(*t, "bios_guard", f, true);
  b.image.descriptor = r.Bool(*t, "descriptor", f, true);
  b.controller.cyclePolls = static_cast<unsigned>(r.Int(*t, "cycle_polls", f, 2, 0, 1000));
  b.controller.statusWritesDisabled = r.Bool(*t, "status_writes_disabled", f, false);
  b.controller.opcodeMenuLocked = r.Bool(*t, "opcode_menu_locked", f, false);
  b.controller.erase64kAvailable = r.Bool(*t, "erase_64k", f, true);
  b.controller.topSwap = r.Bool(*t, "top_swap", f, false);
  b.window.clflush = r.Bool(*t, "clflush", f, true);
  for (int64_t region : detail::IntList(r, *t, "denied_regions", f)) {
    // IntList has already refused negative values, so the upper bound is enough to keep the shift
    // below within 16 bits. Regions 1 and 3 give the mask 0x000A; a repeated region changes
    // nothing.
    if (region > 15) r.Fail(t->get("denied_regions"), f + ".denied_regions", "regions are 0..15");
    b.controller.deniedRegions |= static_cast<uint16_t>(1u << region);
  }
  std::string smm = r.Str(*t, "smm", f, "none");
  if (smm == "none") {
    s.smm = SpiFlashScenario::Smm::None;
  } else if (smm == "outside") {
    s.smm = SpiFlashScenario::Smm::Outside;
  } else if (smm == "inside") {
    s.smm = SpiFlashScenario::Smm::Inside;
  } else {
    r.Fail(t->get("smm"), f + ".smm", "expected none, outside or inside");
  }
  s.biosGuardService = r.Bool(*t, "bios_guard_service", f, true);
  if (const toml::node *n = t->get("protected_ranges")) {
    std::vector<int64_t> flat = detail::IntList(r, *t, "protected_ranges", f);
    // The list is flat, so 64 pairs are 128 numbers. An empty list is refused here, because only
    // the presence of the key separates it from leaving the ranges out.
    if (flat.empty() || flat.size() % 2 != 0 || flat.size() > 128)
      r.Fail(n, f + ".protected_ranges", "expected start, end pairs (1 to 64 of them)");
    s.protectedRanges.emplace();
    for (size_t i = 0; i < flat.size(); i += 2)
      s.protectedRanges->push_back({static_cast<uint32_t>(flat[i]), static_cast<uint32_t>(flat[i + 1])});
    // The ranges are kept in the section and also published as a HOB, which is why the caller
    // passes its HOB list in.
    hobs->push_back({BiosGuardProtectedRangeHobGuid, components::ProtectedRangeHobData(*s.protectedRanges)});
  }
  if (const toml::node *n = t->get("faults")) {
    const toml::array *a = n->as_array();
    if (!a) r.Fail(n, f + ".faults", "expected a list of fault names");
    for (size_t i = 0; i < a->size(); ++i) {
      auto name = (*a)[i].template value<std::string>();
      if (name && *name == "cycle_never_completes") {
        s.hangCycles = true;
      } else if (name && *name == "sfdp_shifted") {
        s.shiftSfdp = true;
      } else if (name && *name == "sfdp_cycles_refused") {
        s.refuseSfdp = true;
      } else {
        // An element that is not a string yields no name and ends up here together with the
        // unknown names.
        r.Fail(&(*a)[i], fmt::format("{}.faults[{}]", f, i),
               "expected cycle_never_completes, sfdp_shifted or sfdp_cycles_refused");
      }
    }
  }

  auto chips = r.Tables(*t, "chip", f);
  if (chips.size() > 2) r.Fail(t->get("chip"), f + ".chip", "one or two flash components");
  // The lists are filled in step below, one chip and one component size at the same index, so both
  // start empty.
  b.chips.clear();
  b.image.componentSizes.clear();
  // The second condition makes the loop run once when no chip is listed, which gives one default
  // chip of 16 MiB. With chips listed it visits each of them.
  for (size_t i = 0; i < chips.size() || (i == 0 && chips.empty()); ++i) {
    devices::FlashChipSpec chip;
    uint64_t size = 16u << 20;
    if (!chips.empty()) {
      const std::string cf = fmt::format("{}.chip[{}]", f, i);
      const toml::table &c = *chips[i];
      r.Keys(c, cf, {"jedec_id", "size", "sfdp", "quad_read", "status", "sst26", "never_erase", "ignore_64k_erase"});
      chip.jedecId = static_cast<uint32_t>(r.Int(c, "jedec_id", cf, chip.jedecId, 0, 0xFFFFFF));
      size = r.Size(c, "size", cf, size);
      // DensityCode sees only the low 32 bits, so the second test is needed: 4GiB + 16MiB would be
      // cut to 16MiB and accepted.
      if (!devices::DensityCode(static_cast<uint32_t>(size)) || size > 0xFFFFFFFFull)
        r.Fail(c.get("size"), cf + ".size", "a component holds 512KiB << d bytes, d = 0..7");
      chip.statusAtPowerOn = static_cast<uint8_t>(r.Int(c, "status", cf, 0, 0, 255));
      chip.sst26 = r.Bool(c, "sst26", cf, false);
      if (r.Bool(c, "sfdp", cf, true))
        chip.sfdp = devices::BuildSfdp(
            {.sizeBytes = static_cast<uint32_t>(size), .quadFastRead = r.Bool(c, "quad_read", cf, true)});
      // The chip's position in the list is stored with each address; ApplySpiFlashSection uses it
      // to pick the chip on the board.
      for (int64_t a : detail::IntList(r, c, "never_erase", cf)) s.neverErase.push_back({i, static_cast<uint32_t>(a)});
      if (r.Bool(c, "ignore_64k_erase", cf, false)) s.ignore64kErase.push_back(i);
    } else {
      chip.sfdp = devices::BuildSfdp({});
    }
    b.chips.push_back(chip);
    b.image.componentSizes.push_back(static_cast<uint32_t>(size));
  }
  // The sum is 64 bits wide and must be complete before the regions, whose limits are checked
  // against it.
  uint64_t total = 0;
  for (uint32_t size : b.image.componentSizes) total += size;
  b.image.regions = {};
  // Without [[spi_flash.region]] entries, region 0 is the first 4 KiB and region 1 the rest. For
  // one 16 MiB chip that is 0x1000..0xFFFFFF, as limits are inclusive.
  b.image.regions[0] = devices::FlashRegion{0, 0xFFF};
  b.image.regions[1] = devices::FlashRegion{0x1000, static_cast<uint32_t>(total - 1)};
  auto regions = r.Tables(*t, "region", f);
  for (size_t i = 0; i < regions.size(); ++i) {
    const std::string rf = fmt::format("{}.region[{}]", f, i);
    r.Keys(*regions[i], rf, {"index", "base", "limit", "absent"});
    auto index = static_cast<size_t>(r.Int(*regions[i], "index", rf, 0, 0, 15));
    // Entries are applied to the defaults in file order, so the last one for an index wins.
    // "absent" removes the region, and base and limit are then not looked at.
    if (r.Bool(*regions[i], "absent", rf, false)) {
      b.image.regions[index].reset();
      continue;
    }
    auto base = static_cast<uint32_t>(r.Int(*regions[i], "base", rf, 0, 0, 0xFFFFFFFF));
    auto limit = static_cast<uint32_t>(r.Int(*regions[i], "limit", rf, 0, 0, 0xFFFFFFFF));
    // The limit names the last byte, so 0x1000..0x1FFF is one valid 4 KiB block while a limit of
    // 0x2000 is refused. A limit equal to the total size is already one byte outside.
    if ((base & 0xFFF) != 0 || (limit & 0xFFF) != 0xFFF || base > limit || limit >= total)
      r.Fail(regions[i], rf, "base and limit must be 4 KiB aligned (limit ending in FFF) inside the flash");
    b.image.regions[index] = devices::FlashRegion{base, limit};
  }
  auto overrides = r.Tables(*t, "region_register", f);
  for (size_t i = 0; i < overrides.size(); ++i) {
    const std::string of = fmt::format("{}.region_register[{}]", f, i);
    r.Keys(*overrides[i], of, {"index", "value"});
    // These values skip the alignment and size checks made for regions, because they replace what
    // the controller's register shows and leave the image's regions alone.
    s.regionRegisters.push_back({static_cast<unsigned>(r.Int(*overrides[i], "index", of, 0, 0, 15)),
                                 static_cast<uint32_t>(r.Int(*overrides[i], "value", of, 0, 0, 0xFFFFFFFF))});
  }
  auto vscc = r.Tables(*t, "vscc", f);
  if (vscc.size() > 127) r.Fail(t->get("vscc"), f + ".vscc", "at most 127 entries");
  for (size_t i = 0; i < vscc.size(); ++i) {
    const std::string vf = fmt::format("{}.vscc[{}]", f, i);
    r.Keys(*vscc[i], vf, {"jedec_id", "value"});
    b.image.vscc.push_back({static_cast<uint32_t>(r.Int(*vscc[i], "jedec_id", vf, 0, 0, 0xFFFFFF)),
                            static_cast<uint32_t>(r.Int(*vscc[i], "value", vf, 0, 0, 0xFFFFFFFF))});
  }
  return s;
}

}  // namespace sim::scenario
