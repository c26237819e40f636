// Readers of the board's own sections: the extended CMOS bank, the debug
// route scratch byte, the SMBIOS driver and the platform control driver.
#include "sim/scenario/scenario_reader.h"

namespace sim::scenario::detail {

void ReadExtendedCmos(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "extended_cmos", "");
  if (!t) return;
  r.Keys(*t, "extended_cmos", {"bytes"});
  if (const toml::table *bytes = r.Table(*t, "bytes", "extended_cmos"))
    ReadByteOffsets(r, *bytes, "extended_cmos.bytes", "bank", out.extendedCmos);
}

void ReadScratchByte(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "scratch_byte", "");
  if (!t) return;
  r.Keys(*t, "scratch_byte", {"value"});
  out.scratchByte = static_cast<uint8_t>(r.Int(*t, "value", "scratch_byte", 0, 0, 0xFF));
}

void ReadSmbios(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "smbios", "");
  if (!t) return;
  const std::string f = "smbios";
  r.Keys(*t, f, {"bios_information", "vendor", "version", "release_date"});
  SmbiosSpec spec;
  spec.biosInformation = r.Bool(*t, "bios_information", f, true);
  spec.vendor = r.Str(*t, "vendor", f, spec.vendor);
  spec.version = r.Str(*t, "version", f, spec.version);
  spec.releaseDate = r.Str(*t, "release_date", f, spec.releaseDate);
  // The SMBIOS driver keeps strings of at most 64 characters, none empty.
  for (const auto &[key, value] : {std::pair{"vendor", &spec.vendor}, std::pair{"version", &spec.version},
                                   std::pair{"release_date", &spec.releaseDate}})
    if (value->empty() || value->size() > 64 || value->find('\0') != std::string::npos)
      r.Fail(t->get(key), f + "." + key, "expected 1 to 64 characters without NUL");
  out.smbios = spec;
}

void ReadPlatformControl(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "platform_control", "");
  if (!t) return;
  r.Keys(*t, "platform_control", {"result"});
  out.platformControl = PlatformControlSpec{ComponentStatus(r, *t, "result", "platform_control")};
}

}  // namespace sim::scenario::detail
