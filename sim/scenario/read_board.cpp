// Readers of the board's own sections: the extended CMOS bank, the debug
// route scratch byte, the SMBIOS driver and the platform control driver.
#include "sim/scenario/scenario_reader.h"

namespace sim::scenario::detail {

void ReadExtendedCmos(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "extended_cmos", "");
  if (!t) return;
  r.Keys(*t, "extended_cmos", {"bytes"});
  // A section without "bytes" is accepted and leaves the bank as it was.
  if (const toml::table *bytes = r.Table(*t, "bytes", "extended_cmos"))
    ReadByteOffsets(r, *bytes, "extended_cmos.bytes", "bank", out.extendedCmos);
}

void ReadScratchByte(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "scratch_byte", "");
  if (!t) return;
  r.Keys(*t, "scratch_byte", {"value"});
  // A section without a value still sets the scratch byte, to 0; only a missing section leaves it
  // untouched.
  out.scratchByte = static_cast<uint8_t>(r.Int(*t, "value", "scratch_byte", 0, 0, 0xFF));
}

void ReadSmbios(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "smbios", "");
  if (!t) return;
  const std::string f = "smbios";
  r.Keys(*t, f, {"bios_information", "vendor", "version", "release_date"});
  SmbiosSpec spec;
  spec.biosInformation = r.Bool(*t, "bios_information", f, true);
  // The fallback of each string is the value the structure starts with, so a key left out keeps
  // it. The loop below checks the final values, whether given or not.
  spec.vendor = r.Str(*t, "vendor", f, spec.vendor);
  spec.version = r.Str(*t, "version", f, spec.version);
  spec.releaseDate = r.Str(*t, "release_date", f, spec.releaseDate);
  // The SMBIOS driver keeps strings of at most 64 characters, none empty.
  for (const auto &[key, value] : {std::pair{"vendor", &spec.vendor}, std::pair{"version", &spec.version},
                                   std::pair{"release_date", &spec.releaseDate}})
    if (value->empty() || value->size() > 64 || value->find('\0') != std::string::npos)
      r.Fail(t->get(key), f + "." + key, "expected 1 to 64 characters without NUL");
  // Stored only after the checks, so a refused section never reaches the scenario.
  out.smbios = spec;
}

void ReadPlatformControl(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "platform_control", "");
  if (!t) return;
  r.Keys(*t, "platform_control", {"result"});
  // An empty section still creates the driver's entry, and its result is then EFI_SUCCESS.
  out.platformControl = PlatformControlSpec{ComponentStatus(r, *t, "result", "platform_control")};
}

void ReadTraceHubMessages(const Reader &r, const toml::table &root, Scenario &out) {
  const auto list = r.Tables(root, "trace_hub_message", "");
  for (size_t i = 0; i < list.size(); ++i) {
    const toml::table &t = *list[i];
    // The index counts from 0 in the reader's list, so an error in the second message names
    // trace_hub_message[1].
    const std::string f = fmt::format("trace_hub_message[{}]", i);
    r.Keys(t, f, {"master", "channel", "header", "close"}, {kDataKeys});
    TraceHubMessageSpec spec;
    spec.master = static_cast<unsigned>(r.Int(t, "master", f, 64, 64, 127));
    spec.channel = static_cast<unsigned>(r.Int(t, "channel", f, 0, 0, 127));
    // The header has no default. It is tested by presence, because the read below would quietly
    // turn a missing one into 0.
    if (!t.get("header")) r.Fail(&t, f + ".header", "missing");
    spec.header = static_cast<uint32_t>(r.Int(t, "header", f, 0, 0, 0xFFFFFFFF));
    // Data is optional here: a message without it is kept with an empty payload.
    spec.data = r.Data(t, f, false).value_or(std::vector<uint8_t>{});
    // A channel window takes what one message needs; more is no message.
    if (spec.data.size() > 0x10000) r.Fail(&t, f, "more than 65536 data bytes");
    spec.close = r.Bool(t, "close", f, true);
    // Messages are appended in the order of the list; the scenario takes over the data without
    // copying it.
    out.traceHubMessages.push_back(std::move(spec));
  }
}

}  // namespace sim::scenario::detail
