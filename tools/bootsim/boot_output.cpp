/*
 * Turns a finished BootReport into two forms: indented text written to a stream, and nlohmann JSON
 * values. PrintBootText writes one boot as titled sections in a fixed order. BootToJson builds one
 * object for a boot, and RunToJson gathers those under the run's header. Both forms share the
 * small formatters at the top, and both call DescribeEnd for the closing sentence, so wording
 * changed there changes in both. The code keeps no state between calls and does not modify the
 * reports it reads.
 */
#include "boot_output.h"

#include "boot_format.h"
#include "fast_boot_outcome.h"

#include <fmt/format.h>

#include "zynboot/boot_flow_steps.h"

#include "sim/machine/machine.h"

namespace bootsim {
namespace {

// Shared by the end sentence and the JSON loader_note, so the two can't drift apart.
constexpr const char *kLoaderNotRun = "not run: treated as an OS loader taking over";

// StepBeforeBds and StepByHost travel in the same unsigned as real step numbers, so they must be
// tested before the value is printed as a number.
std::string StepText(unsigned step) {
  if (step == StepBeforeBds) return "dispatch";
  if (step == StepByHost) return "host";
  return fmt::format("step {}", step);
}

// Pads to three columns so trace lines align: step 7 gives "  7" and a missing step "  -". The
// word "host" is four characters, so those lines sit one column to the right.
std::string TraceStep(const std::optional<unsigned> &step) {
  if (!step) return "  -";
  if (*step == StepByHost) return "host";
  return fmt::format("{:>3}", *step);
}

// These words go into the text report and the JSON "change" field alike, so renaming one also
// changes what JSON readers see.
const char *KindName(VariableChange::Kind kind) {
  switch (kind) {
    case VariableChange::Kind::Created:
      return "created";
    case VariableChange::Kind::Changed:
      return "changed";
    case VariableChange::Kind::Deleted:
      return "deleted";
  }
  // Reached when the value is none of the three enumerators; the switch has no default, which lets
  // a compiler warn when a new kind is added but not handled.
  return "?";
}

// The separator goes before every part but the first, so no trailing one has to be trimmed. An
// empty list gives an empty string, which is why several callers put in their own "(none)" wording
// first.
std::string Join(const std::vector<std::string> &parts, const char *separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// Text as one line: quotes, backslashes and control characters escaped.
std::string Quoted(const std::string &text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up compare as large values and not as negative ones. UTF-8
  // text is escaped byte by byte: the two bytes C3 A9 come out as \xC3\xA9.
  for (unsigned char c : text) {
    // Newline has its own branch ahead of the control range; 0x0A is below 0x20 and would
    // otherwise be written as \x0A.
    if (c == '"' || c == '\\')
      out += std::string("\\") + static_cast<char>(c);
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c >= 0x7F)
      out += fmt::format("\\x{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

// A missing step reads as "dispatch", the same word StepText gives for StepBeforeBds, so reports
// that use either convention look alike.
std::string AtStep(const std::optional<unsigned> &step) {
  if (!step) return "dispatch";
  return StepText(*step);
}

// Reads the bytes as a little-endian integer: 34 12 gives 0x1234. More than eight bytes would not
// fit the 64-bit accumulator, so just the size is given. An empty value gives 0x0, and leading
// zero bytes are lost, so the JSON carries the size beside this text.
std::string PcdValueText(const std::vector<uint8_t> &value) {
  if (value.size() > 8) return fmt::format("{} bytes", value.size());
  uint64_t v = 0;
  // Each byte is widened to 64 bits before the shift, since shifts go up to 56 and would overflow
  // an int.
  for (size_t i = 0; i < value.size(); ++i) v |= uint64_t{value[i]} << (8 * i);
  return fmt::format("0x{:X}", v);
}

// The heading appears if at least one of the two sources is present. SMBIOS that is present but
// lacks a BIOS information record is reported as such, which keeps it distinct from a platform
// with no SMBIOS at all.
void PrintBoard(std::ostream &out, const BoardReport &b) {
  if (!b.smbiosPresent && !b.platformControlPresent) return;
  out << "\nBoard identity:\n";
  if (b.smbiosPresent)
    out << fmt::format("  SMBIOS BIOS version (type 0, string 2): {}\n",
                       b.biosVersion ? Quoted(*b.biosVersion) : std::string("(no BIOS information record)"));
  if (b.platformControlPresent) {
    std::vector<std::string> calls;
    // One call becomes one parenthesised group, so two calls with arguments 1, 2 and 3 read "(1,
    // 2), (3)".
    for (const auto &c : b.platformControlCalls) calls.push_back(fmt::format("({})", fmt::join(c, ", ")));
    out << fmt::format("  Platform control calls: {}\n", calls.empty() ? std::string("(none)") : Join(calls, ", "));
  }
}

void PrintDebugOutput(std::ostream &out, const std::vector<DebugMessageReport> &messages) {
  if (messages.empty()) return;
  out << "\nDebug output (trace hub):\n";
  // The list holds pairs: the step that was running, then the message.
  for (const auto &[step, m] : messages) {
    std::string origin = m.origin ? ", origin " + sim::dp::GuidText(*m.origin) : std::string();
    out << fmt::format("  [{}] master {} channel {}, module 0x{:02X}{}: ", AtStep(step), m.master, m.channel, m.module,
                       origin);
    // An empty problem marks a well-formed message. Its text is shown if the type is a string;
    // other types are named by number.
    if (m.problem.empty()) {
      out << (m.type == SysTTypeString ? Quoted(m.text) : fmt::format("type {} message", m.type)) << "\n";
    } else {
      // For a malformed message the problem comes first, followed by whatever text it still
      // carries.
      out << "(" << m.problem << ")";
      if (!m.text.empty()) out << " " << Quoted(m.text);
      out << "\n";
    }
  }
}

// Several fields here are null when they do not apply, so a reader can tell "no value" from a real
// zero.
nlohmann::json FastBootJson(const FastBootReport &f) {
  using nlohmann::json;
  // The number is passed on for the two refusal kinds alone; for other kinds it is written as
  // null, so that readers do not take it for a meaningful value.
  json outcomes = json::array();
  for (const auto &o : f.outcomes)
    outcomes.push_back(
        {{"kind", o.kind},
         {"number", o.kind == "refused_at_pre_check" || o.kind == "refused_at_entry" ? json(o.number) : json(nullptr)},
         {"status", o.status ? json(StatusName(*o.status)) : json(nullptr)},
         {"step", o.step ? json(*o.step) : json(nullptr)},
         {"well_formed", o.problem.empty()},
         {"problem", o.problem.empty() ? json(nullptr) : json(o.problem)}});
  // "tried" is derived: one recorded outcome is enough to make it true.
  return {{"tried", !f.outcomes.empty()},
          {"description", DescribeFastBoot(f)},
          {"outcomes", std::move(outcomes)},
          {"normal_boot_followed", f.normalBootFollowed}};
}

// Four upper-case hex digits, as in UEFI variable names: 0x001A gives Boot001A.
std::string BootNextText(const std::optional<uint16_t> &n) {
  return n ? fmt::format("Boot{:04X}", *n) : std::string("(absent)");
}

// An inactive entry stays in the list with a mark, as in "3 (inactive)", so its place in the order
// can still be seen.
std::string OrderEntryText(const LegacyOrderEntry &e) {
  return e.active ? fmt::format("{}", e.bbsIndex) : fmt::format("{} (inactive)", e.bbsIndex);
}

// Calls itself for the members of a group, so a member has the same shape as a top-level option.
// Number, variable, valid and attributes are present in every result.
nlohmann::json OptionJson(const BootOptionReport &o) {
  nlohmann::json j = {{"number", o.number},
                      {"variable", fmt::format("Boot{:04X}", o.number)},
                      {"valid", o.valid},
                      {"attributes", o.attributes}};
  // The decoded fields exist just for a valid option, so readers must check "valid" before using
  // them.
  if (o.valid) {
    j["description"] = o.description;
    j["device_path"] = o.devicePath;
    j["firmware_created"] = o.firmwareCreated;
    // Left out, not null, when the option has no such step.
    if (o.foundAtStep) j["found_at_step"] = *o.foundAtStep;
  }
  // Tested apart from validity. A group without members gets an empty array, while an option that
  // is no group has no "members" key.
  if (o.group) {
    nlohmann::json members = nlohmann::json::array();
    for (const auto &m : o.members) members.push_back(OptionJson(m));
    j["members"] = std::move(members);
  }
  return j;
}

}  // namespace

// Selects by the kind string, and an unrecognised kind falls through to the "returned" sentence. A
// new kind therefore needs a branch here as well as in BootToJson, which lists the kind-specific
// fields.
std::string DescribeEnd(const BootEndReport &end) {
  if (end.kind == "os_loader") {
    // Builds the option part in two steps: number 3 with description Linux gives Boot0003 "Linux",
    // and a missing number gives "no boot option".
    std::string option = end.option ? fmt::format("Boot{:04X}", *end.option) : std::string("no boot option");
    if (!end.optionDescription.empty()) option += fmt::format(" \"{}\"", end.optionDescription);
    return fmt::format("an OS loader took over: {}, image {}{}{}", option, end.image,
                       end.exitBootServices ? " (ExitBootServices called)" : "",
                       end.loaderNotRun ? std::string(" [") + kLoaderNotRun + "]" : "");
  }
  if (end.kind == "legacy_boot")
    return fmt::format("legacy boot of BBS entry {} ({})", end.bbsIndex, end.bbsDescription);
  if (end.kind == "reset") {
    // Stays empty when no step is known to have asked for the reset, and the sentence then ends
    // after the reset type.
    std::string by;
    if (end.resetStep) {
      const char *name = BootFlowStepName(*end.resetStep);
      by = fmt::format(", asked for by step {} ({})", *end.resetStep, name != nullptr ? name : "?");
    }
    return fmt::format("the platform was reset ({} reset){}", end.resetType, by);
  }
  if (end.kind == "halt") return fmt::format("the platform halted: {}", end.haltReason);
  return "BdsEntry returned with nothing booted";
}

// Core sections such as steps, options, variables and image loads print even when empty, with a
// placeholder line. Optional ones such as capsule tables, PCD sets, displays and trace vanish when
// they have nothing to show.
void PrintBootText(std::ostream &out, const BootReport &r, unsigned totalBoots) {
  out << fmt::format("=== Boot {} of {}: boot mode {} (0x{:02X})\n", r.number, totalBoots, r.bootModeName, r.bootMode);
  if (!r.bdsEntryCalled) out << "No BDS architectural protocol was installed; BdsEntry was not called.\n";

  out << "\nSteps that acted:\n";
  if (r.steps.empty()) out << "  (none)\n";
  // The widths are minimums: a name longer than 34 characters is not cut but pushes the rest of
  // its line to the right.
  for (const auto &s : r.steps) out << fmt::format("  {:>3} {:<34} {}\n", s.number, s.name, Join(s.what, ", "));
  out << "\nFast boot: " << DescribeFastBoot(r.fastBoot) << "\n";
  out << fmt::format("ConnectController calls that started a driver: {} (of {} calls; {} driver starts)\n",
                     r.connectCallsStartedDriver, r.connectCalls, r.driverStarts);

  out << fmt::format("\nBoot options after step {}:\n", sim::machine::kOptionWriteBackStep);
  // Not captured differs from captured but empty: the first means the boot ended too early to
  // know, the second that there were no options. BootOrder and LegacyDevOrder sit in the same else
  // branch, so they are not printed either when the options were not captured.
  if (!r.optionsCaptured) {
    out << "  (the boot ended before the options were written)\n";
  } else {
    if (r.options.empty()) out << "  (none)\n";
    for (const auto &o : r.options) {
      if (!o.valid) {
        out << fmt::format("  Boot{:04X}  (malformed load option)\n", o.number);
        // Description and path are not shown for a malformed option, but its number is, so the
        // variable can be found.
        continue;
      }
      out << fmt::format("  Boot{:04X}  {}\n", o.number, o.description);
      out << fmt::format("            {}\n", o.devicePath);
      out << fmt::format("            attributes 0x{:08X}, {}\n", o.attributes,
                         o.firmwareCreated ? "created by the firmware" : "not created by the firmware");
      if (o.foundAtStep)
        out << fmt::format("            new this boot: its loader was found at step {} ({})\n", *o.foundAtStep,
                           BootFlowStepName(*o.foundAtStep));
      if (o.group) out << fmt::format("            group of {} members:\n", o.members.size());
      for (const auto &m : o.members) {
        if (!m.valid) {
          out << "              (malformed member)\n";
          continue;
        }
        out << fmt::format("              {}  {}  attributes 0x{:08X}\n", m.description, m.devicePath, m.attributes);
      }
    }
    // An absent variable and one that exists with no entries are different states, and get
    // different words.
    if (r.bootOrder) {
      std::vector<std::string> numbers;
      for (uint16_t n : *r.bootOrder) numbers.push_back(fmt::format("{:04X}", n));
      out << fmt::format("  BootOrder: {}\n", numbers.empty() ? std::string("(empty)") : Join(numbers, ", "));
    } else {
      out << "  BootOrder: (absent)\n";
    }
    if (r.legacyDevOrder) {
      out << "  LegacyDevOrder:\n";
      // "(empty)" needs both no records and no problem; otherwise a malformed variable with no
      // readable records would be called empty just before the malformed line.
      if (r.legacyDevOrder->records.empty() && r.legacyDevOrder->problem.empty()) out << "    (empty)\n";
      for (const auto &record : r.legacyDevOrder->records) {
        std::vector<std::string> entries;
        for (const auto &e : record.entries) entries.push_back(OrderEntryText(e));
        out << fmt::format("    {}: {}\n", BbsTypeName(record.deviceType),
                           entries.empty() ? std::string("(no members)") : Join(entries, ", "));
      }
      // Printed after the records, so those that were read before the problem remain visible.
      if (!r.legacyDevOrder->problem.empty()) out << fmt::format("    (malformed: {})\n", r.legacyDevOrder->problem);
    }
  }
  // Outside the captured check, so BootNext is shown even when the boot ended before the options
  // were written.
  out << fmt::format("  BootNext: {} before the boot, {} after it\n", BootNextText(r.bootNextBefore),
                     BootNextText(r.bootNextAfter));

  out << "\nVariables:\n";
  if (r.variables.empty()) out << "  (no change)\n";
  for (const auto &v : r.variables)
    out << fmt::format("  {:<8} {} ({}), attributes 0x{:X}, {} bytes\n", KindName(v.kind), v.name, v.guid, v.attributes,
                       v.size);

  out << "\nImage loads:\n";
  if (r.images.empty()) out << "  (none)\n";
  for (const auto &i : r.images) {
    out << fmt::format("  [{}] {}\n", StepText(i.step), i.path);
    // The security status is added in brackets when the verdict is something other than "allowed";
    // the JSON keeps it for allowed images too.
    out << fmt::format(
        "      LoadImage {}{}; Secure Boot verdict: {}{}\n", i.loadStatus,
        i.loadError.empty() ? std::string() : fmt::format(" ({})", i.loadError), i.verdict,
        i.securityStatus.empty() || i.verdict == "allowed" ? std::string() : fmt::format(" ({})", i.securityStatus));
    if (!i.executionRecord.empty()) out << fmt::format("      execution record: {}\n", i.executionRecord);
  }

  if (!r.capsuleTables.empty()) {
    out << "\nCapsule tables:\n";
    for (const auto &t : r.capsuleTables) {
      std::vector<std::string> entries;
      // A negative index marks a table entry that matches no known capsule. The JSON passes the
      // same index on unchanged, so its readers must handle negative numbers.
      for (int i : t.capsules) entries.push_back(i < 0 ? std::string("(unknown)") : fmt::format("capsule[{}]", i));
      out << fmt::format("  {}: {} capsules: {}\n", t.guid, t.capsules.size(), Join(entries, ", "));
    }
  }

  PrintBoard(out, r.board);
  PrintDebugOutput(out, r.debugOutput);
  if (!r.pcdSets.empty()) {
    out << "\nPCD sets:\n";
    for (const auto &p : r.pcdSets)
      out << fmt::format("  [{}] token {}{} = {}\n", AtStep(p.step), p.token,
                         p.space.empty() ? std::string() : " (" + p.space + ")", PcdValueText(p.value));
  }

  if (!r.displays.empty()) {
    out << "\nDisplays (outputs with a graphics output):\n";
    // A cleared display without a step was cleared before BdsEntry; with a step, that step is
    // named.
    for (const auto &d : r.displays)
      out << fmt::format("  {}: {}\n", d.output,
                         d.cleared ? fmt::format("screen cleared ({})", d.clearedStep ? StepText(*d.clearedStep)
                                                                                      : std::string("before BdsEntry"))
                                   : std::string("not cleared"));
  }

  if (!r.trace.empty()) {
    out << "\nTrace (step, service, detail, status):\n";
    for (const auto &t : r.trace)
      out << fmt::format("  {} {} {} = {}\n", TraceStep(t.step), t.service, t.detail, t.status);
  }

  // Splits whole microseconds with integer arithmetic, so nothing is rounded. The remainder is
  // zero-padded to six digits: 2000050 gives 2.000050, where an unpadded 50 would read as half a
  // second.
  if (r.stalls != 0)
    out << fmt::format("\nStalls: {} call(s), {}.{:06} s of simulated time\n", r.stalls,
                       r.stalledMicroseconds / 1000000, r.stalledMicroseconds % 1000000);
  for (const auto &n : r.notes) out << "\nNote: " << n << "\n";
  out << "\nEnd: " << DescribeEnd(r.end) << "\n";
}

// Missing values mostly become null so that their keys stay in place; "trace" and some option
// fields are left out instead. Keys may be added in whatever order suits the code, because
// nlohmann::json sorts object keys by default.
nlohmann::json BootToJson(const BootReport &r) {
  using nlohmann::json;
  json steps = json::array();
  // A braced list of pairs that begin with strings becomes a JSON object; this form is used
  // throughout to build records.
  for (const auto &s : r.steps) steps.push_back({{"number", s.number}, {"name", s.name}, {"acted", s.what}});
  json options = json::array();
  for (const auto &o : r.options) options.push_back(OptionJson(o));
  json variables = json::array();
  for (const auto &v : r.variables)
    variables.push_back({{"change", KindName(v.kind)},
                         {"name", v.name},
                         {"guid", v.guid},
                         {"attributes", v.attributes},
                         {"size", v.size}});
  json images = json::array();
  for (const auto &i : r.images) {
    json j = {{"path", i.path}, {"load_status", i.loadStatus}, {"verdict", i.verdict}};
    // The two reserved step values are not leaked as numbers. Step is null for both, and by_host
    // separates them: true for the host, false for a load before BDS.
    j["step"] = i.step == StepBeforeBds || i.step == StepByHost ? json(nullptr) : json(i.step);
    j["by_host"] = i.step == StepByHost;
    j["security_status"] = i.securityStatus.empty() ? json(nullptr) : json(i.securityStatus);
    // The record is given twice, as the sentence used in the text report and, in
    // execution_record_entry, as structured fields.
    j["execution_record"] = i.executionRecord.empty() ? json(nullptr) : json(i.executionRecord);
    j["execution_record_entry"] = i.record ? ExecutionRecordJson(*i.record) : json(nullptr);
    j["load_error"] = i.loadError.empty() ? json(nullptr) : json(i.loadError);
    images.push_back(std::move(j));
  }
  // Kind and description are there for every end; the branches below add fields for one kind each.
  // An end of kind "returned" gets no more than these two.
  json end = {{"kind", r.end.kind}, {"description", DescribeEnd(r.end)}};
  if (r.end.kind == "os_loader") {
    end["option"] = r.end.option ? json(*r.end.option) : json(nullptr);
    end["option_description"] = r.end.optionDescription;
    end["image"] = r.end.image;
    end["exit_boot_services"] = r.end.exitBootServices;
    // Inverted from the report's flag, so true here means the loader's code ran.
    end["loader_run"] = !r.end.loaderNotRun;
    end["loader_note"] = r.end.loaderNotRun ? json(kLoaderNotRun) : json(nullptr);
  } else if (r.end.kind == "reset") {
    end["reset_type"] = r.end.resetType;
    end["reset_step"] = r.end.resetStep ? nlohmann::json(*r.end.resetStep) : nlohmann::json(nullptr);
    // The name is looked up only when a step exists, and is null both when there is no step and
    // when the step has no name.
    const char *stepName = r.end.resetStep ? BootFlowStepName(*r.end.resetStep) : nullptr;
    end["reset_step_name"] = stepName != nullptr ? nlohmann::json(stepName) : nlohmann::json(nullptr);
  } else if (r.end.kind == "halt") {
    end["reason"] = r.end.haltReason;
  } else if (r.end.kind == "legacy_boot") {
    end["bbs_index"] = r.end.bbsIndex;
    end["bbs_description"] = r.end.bbsDescription;
  }
  // The arrays built above are moved in here and must not be used afterwards. "options_written"
  // tells whether an empty option list means none existed or the boot ended too early.
  json j = {{"number", r.number},
            {"boot_mode", r.bootMode},
            {"boot_mode_name", r.bootModeName},
            {"bds_entry_called", r.bdsEntryCalled},
            {"steps_acted", std::move(steps)},
            {"options_written", r.optionsCaptured},
            {"boot_options", std::move(options)},
            {"boot_order", r.bootOrder ? json(*r.bootOrder) : json(nullptr)},
            {"variables", std::move(variables)},
            {"image_loads", std::move(images)},
            {"end", std::move(end)},
            {"exit_status", r.exitStatus}};
  j["notes"] = r.notes;
  j["boot_next_before"] = r.bootNextBefore ? json(*r.bootNextBefore) : json(nullptr);
  j["boot_next_after"] = r.bootNextAfter ? json(*r.bootNextAfter) : json(nullptr);
  // An absent variable gives null for the whole field. A malformed one still gives an object, with
  // the records that could be read and the problem beside them.
  if (r.legacyDevOrder) {
    json records = json::array();
    for (const auto &record : r.legacyDevOrder->records) {
      json entries = json::array();
      for (const auto &e : record.entries) entries.push_back({{"bbs_index", e.bbsIndex}, {"active", e.active}});
      records.push_back(
          {{"device_type", record.deviceType}, {"type_name", BbsTypeName(record.deviceType)}, {"members", entries}});
    }
    j["legacy_dev_order"] = {
        {"records", std::move(records)},
        {"problem", r.legacyDevOrder->problem.empty() ? json(nullptr) : json(r.legacyDevOrder->problem)}};
  } else {
    j["legacy_dev_order"] = nullptr;
  }
  j["stalls"] = r.stalls;
  j["stalled_microseconds"] = r.stalledMicroseconds;
  j["fast_boot"] = FastBootJson(r.fastBoot);
  j["connect_calls"] = r.connectCalls;
  j["connect_calls_started_driver"] = r.connectCallsStartedDriver;
  j["driver_starts"] = r.driverStarts;
  json capsuleTables = json::array();
  for (const auto &t : r.capsuleTables) capsuleTables.push_back({{"guid", t.guid}, {"capsules", t.capsules}});
  j["capsule_tables"] = std::move(capsuleTables);
  // Shared by debug messages and PCD sets. A null step here is what the text report prints as
  // "dispatch".
  auto stepJson = [](const std::optional<unsigned> &step) { return step ? json(*step) : json(nullptr); };
  json debugOutput = json::array();
  for (const auto &[step, m] : r.debugOutput)
    debugOutput.push_back({{"step", stepJson(step)},
                           {"master", m.master},
                           {"channel", m.channel},
                           {"type", m.type},
                           {"sub_type", m.subType},
                           {"severity", m.severity},
                           {"module", m.module},
                           {"unit", m.unit},
                           {"origin", m.origin ? json(sim::dp::GuidText(*m.origin)) : json(nullptr)},
                           {"text", m.text},
                           {"well_formed", m.problem.empty()},
                           {"problem", m.problem.empty() ? json(nullptr) : json(m.problem)}});
  j["debug_output"] = std::move(debugOutput);
  json pcdSets = json::array();
  // The value is the same text as in the report, so one longer than eight bytes appears as its
  // length and not its contents.
  for (const auto &p : r.pcdSets)
    pcdSets.push_back({{"step", stepJson(p.step)},
                       {"token", p.token},
                       {"space", p.space.empty() ? json(nullptr) : json(p.space)},
                       {"value", PcdValueText(p.value)},
                       {"size", p.value.size()}});
  j["pcd_sets"] = std::move(pcdSets);
  json board = {{"smbios", r.board.smbiosPresent}, {"platform_control", r.board.platformControlPresent}};
  board["bios_version"] = r.board.biosVersion ? json(*r.board.biosVersion) : json(nullptr);
  board["platform_control_calls"] = r.board.platformControlCalls;
  j["board"] = std::move(board);
  // cleared_step has to be read together with "cleared": null with true means before BdsEntry,
  // null with false means not cleared.
  json displays = json::array();
  for (const auto &d : r.displays)
    displays.push_back({{"output", d.output},
                        {"cleared", d.cleared},
                        {"cleared_step", d.clearedStep ? json(*d.clearedStep) : json(nullptr)}});
  j["displays"] = std::move(displays);
  // The key is absent, not an empty array, when there are no entries.
  if (!r.trace.empty()) {
    json trace = json::array();
    // The optional is tested before it is read. Step 7 gives 7 and false, a host call gives null
    // and true, and an entry without a step gives null and false.
    for (const auto &t : r.trace)
      trace.push_back({{"step", t.step && *t.step != StepByHost ? json(*t.step) : json(nullptr)},
                       {"by_host", t.step && *t.step == StepByHost},
                       {"service", t.service},
                       {"detail", t.detail},
                       {"status", t.status}});
    j["trace"] = std::move(trace);
  }
  return j;
}

// The exit status passed in is for the whole run and stands beside the boots; each boot object has
// its own exit_status. Boots keep the order of the reports.
nlohmann::json RunToJson(const RunHeader &header, const std::vector<BootReport> &reports, int exitStatus) {
  nlohmann::json boots = nlohmann::json::array();
  for (const auto &r : reports) boots.push_back(BootToJson(r));
  nlohmann::json j = {{"scenario", header.scenario}, {"exit_status", exitStatus}, {"boots", std::move(boots)}};
  // An empty path means the run had no NVRAM file, and is written as null so readers need not
  // treat "" specially.
  j["nvram"] = header.nvram.empty() ? nlohmann::json(nullptr) : nlohmann::json(header.nvram);
  return j;
}

}  // namespace bootsim
