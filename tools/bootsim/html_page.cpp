/*
 * Renders the boot reports as a single HTML page with its style inline. WriteHtmlPage writes the
 * heading and a list of links, then runs each report through the renderers in kSections, which
 * return HTML fragments. Text taken from a report is passed through Escape where a fragment is put
 * together, so finished fragments must not be escaped again. The class names the renderers write
 * are the ones kStyle selects on, so the two have to change together.
 */
#include "html_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "boot_format.h"
#include "fast_boot_outcome.h"
#include "zynboot/boot_flow_steps.h"

namespace bootsim {
namespace {

// Quotes are replaced too, because results also go into attribute values. Each input character is
// looked at once, so the "&" of an inserted entity is not escaped a second time. Bytes above ASCII
// pass through unchanged, which fits the page's utf-8 charset.
std::string Escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Serves both as the visible name and as the data-option value. Number 26 gives "Boot001A".
std::string Option(uint16_t n) { return fmt::format("Boot{:04X}", n); }

// A BootOrder that does not exist and one that exists without entries are different states, so
// each gets its own text.
std::string Order(const std::optional<std::vector<uint16_t>> &order) {
  if (!order) return "(absent)";
  if (order->empty()) return "(empty)";
  std::string text;
  for (uint16_t n : *order) text += (text.empty() ? "" : ", ") + fmt::format("{:04X}", n);
  return text;
}

// Simulated time in milliseconds, from 100 ns ticks.
std::string Ms(uint64_t ticks) { return fmt::format("{:.3f} ms", static_cast<double>(ticks) / 10000.0); }

// The two special values stand for activity outside the numbered steps, so they are handled before
// a step name is looked up.
std::string StepLabel(unsigned step) {
  if (step == StepBeforeBds) return "dispatch";
  if (step == StepByHost) return "host";
  const char *name = BootFlowStepName(step);
  return fmt::format("{} {}", step, name != nullptr ? name : "?");
}

std::string Devices(const BootReport &r) {
  if (r.devices.empty()) return "<p class=none>(no device handles)</p>";
  // Maps a parent's index to the indexes of its children, with the devices that have no parent
  // under -1. Filling it in list order keeps siblings in the order ReadDeviceTree gave them.
  std::map<int, std::vector<size_t>> children;
  for (size_t i = 0; i < r.devices.size(); ++i) children[r.devices[i].parent].push_back(i);
  std::string out;
  // The lambda receives itself as self in order to recurse. The recursion ends because
  // ReadDeviceTree gives a node only parents that come earlier in the list.
  auto emit = [&](auto &self, int parent) -> void {
    out += "<ul>";
    for (size_t i : children[parent]) {
      const DeviceNode &d = r.devices[i];
      out += fmt::format("<li class=device data-kind=\"{}\" title=\"{}\"><span class=kind>{}</span> <code>{}</code>",
                         Escape(d.kind), Escape(d.path), Escape(d.kind), Escape(d.node));
      if (d.fileSystem) out += " <span class=tag>file system</span>";
      if (!d.loaders.empty()) {
        out += "<ul class=loaders>";
        for (const auto &l : d.loaders) out += fmt::format("<li class=loader><code>{}</code></li>", Escape(l));
        out += "</ul>";
      }
      // The test keeps a device without children from getting an empty list. The nested list goes
      // inside the item that is still open, which is what indents it.
      if (children.count(static_cast<int>(i))) self(self, static_cast<int>(i));
      out += "</li>";
    }
    out += "</ul>";
  };
  emit(emit, -1);
  return out;
}

std::string Timeline(const BootReport &r) {
  // Both maps hold pointers into the report's own vectors, which stay unchanged while the page is
  // written.
  std::map<unsigned, const StepActivity *> acted;
  for (const auto &s : r.steps) acted[s.number] = &s;
  std::map<unsigned, const StepTime *> times;
  for (const auto &t : r.stepTimes) times[t.number] = &t;
  // Each step takes 14 units of width, 12 for the bar and 2 for the gap, so step 3 starts at x =
  // 42.
  constexpr unsigned kWidth = 12, kGap = 2;
  std::string svg = fmt::format(
      "<svg class=timeline role=img aria-label=\"the {} steps\" viewBox=\"0 0 {} 40\" width=\"{}\" height=\"40\">",
      BootFlowStepCount, BootFlowStepCount * (kWidth + kGap), BootFlowStepCount * (kWidth + kGap));
  std::string rows;
  for (unsigned n = 0; n < BootFlowStepCount; ++n) {
    // A step that acted is drawn as acted whether or not it has a time. One that has a time but
    // did nothing is "ran", and one with neither is "skipped".
    const bool didAct = acted.count(n) != 0, ran = times.count(n) != 0;
    const std::string state = didAct ? "acted" : ran ? "ran" : "skipped";
    std::string what = didAct ? fmt::format("{}", fmt::join(acted[n]->what, ", ")) : "";
    std::string time = ran ? fmt::format("at {}, took {}", Ms(times[n]->start), Ms(times[n]->duration)) : "did not run";
    // A title element inside the rect is what browsers show as its tooltip. The time text is built
    // here from numbers and fixed words, so it needs no escaping.
    svg +=
        fmt::format("<rect class={} x=\"{}\" y=\"4\" width=\"{}\" height=\"32\"><title>{}: {}{}</title></rect>", state,
                    n * (kWidth + kGap), kWidth, Escape(StepLabel(n)), time, what.empty() ? "" : "; " + Escape(what));
    rows += fmt::format("<tr class=\"step {}\" data-step=\"{}\"><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
                        state, n, n, Escape(BootFlowStepName(n)), time, Escape(what));
  }
  svg += "</svg>";
  svg += fmt::format("<p>{} Stall call{}, {} µs of simulated time.</p>", r.stalls, r.stalls == 1 ? "" : "s",
                     r.stalledMicroseconds);
  return svg +
         "<details><summary>All steps</summary><table><tr><th>#</th><th>step</th><th>simulated time</th><th>acted"
         "</th></tr>" +
         rows + "</table></details>";
}

std::string FastBoot(const BootReport &r) {
  // The state becomes a class on the paragraph. With several outcomes the last one gives it, since
  // that is how the attempt finished.
  const std::string state = r.fastBoot.outcomes.empty() ? "not-tried" : r.fastBoot.outcomes.back().kind;
  std::string out =
      fmt::format("<p class=\"fast-boot {}\">{}</p>", Escape(state), Escape(DescribeFastBoot(r.fastBoot)));
  if (!r.fastBoot.outcomes.empty()) {
    out += "<table class=fast-boot><tr><th>step</th><th>outcome</th><th>number</th><th>status</th><th>record</th></tr>";
    for (const auto &o : r.fastBoot.outcomes)
      out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
                         o.step ? Escape(StepLabel(*o.step)) : "outside a step", Escape(o.kind), o.number,
                         o.status ? Escape(StatusName(*o.status)) : "",
                         o.problem.empty() ? "well formed" : Escape(o.problem));
    out += "</table>";
  }
  return out + fmt::format(
                   "<p>ConnectController calls that started a driver: <span class=connects-started>{}</span> of {}; "
                   "simulated boot time {}.</p>",
                   r.connectCallsStartedDriver, r.connectCalls, Ms(r.simulatedTicks));
}

std::string Options(const BootReport &r) {
  // One option can change more than once during a boot, so each number keeps a list of its changes
  // in the order the report has them.
  std::map<uint16_t, std::vector<std::string>> changes;
  for (const auto &c : r.optionChanges)
    changes[c.number].push_back(fmt::format("{} at step {}", c.change, StepLabel(c.step)));
  // One lambda draws both tables. With withChanges set, it adds the "changed by" column and also
  // lists options that have left the state.
  auto table = [&](const char *title, const BootManagerState &state, bool withChanges) {
    std::string out = fmt::format(
        "<h4>{}</h4><table class=options><tr><th>option</th><th>description</th><th>device "
        "path</th><th>attributes</th>{}</tr>",
        title, withChanges ? "<th>changed by</th>" : "");
    // The state's own options come first, in its order. Changed numbers that are no longer among
    // them are appended behind, in ascending order, because the map is sorted by number.
    std::vector<uint16_t> numbers;
    for (const auto &o : state.options) numbers.push_back(o.number);
    if (withChanges)
      for (const auto &[n, list] : changes)
        if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
    for (uint16_t n : numbers) {
      const BootOptionReport *o = nullptr;
      for (const auto &x : state.options)
        if (x.number == n) o = &x;
      std::string changed;
      // Each change is escaped here and joined with line breaks, so the result is HTML and goes
      // into the row as it is.
      for (const auto &c : changes[n]) changed += Escape(c) + "<br>";
      // A number without an option in this state gets the deleted row. Its middle cell spans the
      // description, device path and attributes columns, so the row still fills all five.
      if (o == nullptr) {
        out += fmt::format(
            "<tr class=\"option deleted\" data-option=\"{}\"><td>{}</td><td colspan=3>(deleted)</td><td>{}</td></tr>",
            Option(n), Option(n), changed);
        continue;
      }
      // Bit 0 of the attributes is the active flag, so 0x00000001 is shown with "active". The last
      // cell appears only together with its column heading.
      out += fmt::format(
          "<tr class=option "
          "data-option=\"{}\"><td>{}</td><td>{}</td><td><code>{}</code></td><td>0x{:08X}{}{}</td>{}</tr>",
          Option(n), Option(n), o->valid ? Escape(o->description) : "(malformed load option)", Escape(o->devicePath),
          o->attributes, (o->attributes & 1) != 0 ? " active" : " inactive",
          o->firmwareCreated ? ", firmware-created" : "", withChanges ? "<td>" + changed + "</td>" : "");
    }
    out += "</table>";
    out += fmt::format("<p>BootOrder: <code class=bootorder>{}</code></p>", Order(state.bootOrder));
    return out;
  };
  auto next = [](const std::optional<uint16_t> &n) { return n ? Option(*n) : std::string("(absent)"); };
  return table("Before the boot", r.before, false) + table("After the boot", r.after, true) +
         fmt::format("<p>BootNext before the boot: <code>{}</code>, after it: <code>{}</code></p>",
                     next(r.bootNextBefore), next(r.bootNextAfter));
}

std::string Images(const BootReport &r) {
  if (r.images.empty()) return "<p class=none>(no image loads)</p>";
  std::string out =
      "<table class=images><tr><th>step</th><th>image</th><th>LoadImage</th><th>verdict</th><th>execution "
      "record</th></tr>";
  for (const auto &i : r.images) {
    // From here on record is HTML: the text is escaped first, and the markup for a refused image
    // is added after it.
    std::string record = Escape(i.executionRecord);
    if (i.record && i.verdict == "refused")
      record += fmt::format(
          "<br>action {}, name <code>{}</code>, {}", i.record->action, Escape(i.record->name),
          i.record->type ? Escape(SignatureTypeName(*i.record->type)) + " <code>" + Escape(i.record->data) + "</code>"
                         : "no signature");
    // A refused image gets the extra class that colours its row. The error and the security status
    // are put in brackets only when they are not empty.
    out += fmt::format(
        "<tr class=\"image {}\"><td>{}</td><td><code>{}</code></td><td>{}{}</td><td>{}{}</td><td>{}</td></tr>",
        i.verdict == "refused" ? "refused" : "", Escape(StepLabel(i.step)), Escape(i.path), Escape(i.loadStatus),
        i.loadError.empty() ? "" : " (" + Escape(i.loadError) + ")", Escape(i.verdict),
        i.securityStatus.empty() ? "" : " (" + Escape(i.securityStatus) + ")", record);
  }
  return out + "</table>";
}

std::string DebugOutput(const BootReport &r) {
  // An empty string makes WriteHtmlPage leave out the section with its heading. Devices and Images
  // return a short sentence instead, so their sections stay on the page.
  if (r.debugOutput.empty()) return "";
  std::string out = "<table class=debug><tr><th>step</th><th>master/channel</th><th>severity</th><th>message</th></tr>";
  // A message with a problem shows it in brackets before whatever text there is, so both remain
  // visible.
  for (const auto &[step, m] : r.debugOutput)
    out += fmt::format("<tr><td>{}</td><td>{}/{}</td><td>{}</td><td>{}</td></tr>",
                       step ? Escape(StepLabel(*step)) : "before BdsEntry", m.master, m.channel, m.severity,
                       m.problem.empty() ? "<code>" + Escape(m.text) + "</code>"
                                         : "(" + Escape(m.problem) + ") <code>" + Escape(m.text) + "</code>");
  return out + "</table>";
}

std::string Notes(const BootReport &r) {
  if (r.notes.empty()) return "";
  std::string out = "<ul>";
  for (const auto &n : r.notes) out += "<li>" + Escape(n) + "</li>";
  return out + "</ul>";
}

std::string End(const BootReport &r) {
  // The kind is also written as a class, through which kStyle colours the ways a boot can end
  // differently.
  return fmt::format("<p class=\"end {}\">{}</p>", Escape(r.end.kind), Escape(DescribeEnd(r.end)));
}

// The sections of each boot, in page order; a renderer that returns
// nothing leaves its section out.
struct Section {
  // Serves as the section's class and as the second half of its element id. The boot number goes
  // in front, as in "boot2-images", because each boot on the page repeats the same sections.
  const char *id;
  const char *title;
  // A plain function pointer, so that the table below can be constexpr. A renderer therefore has
  // to be a function that gets everything from the report.
  std::string (*render)(const BootReport &);
};
constexpr Section kSections[] = {
    {"device-tree", "Device tree", Devices},
    {"timeline", "Boot-flow steps", Timeline},
    {"fast-boot", "Fast boot and connects", FastBoot},
    {"options", "Boot options", Options},
    {"images", "Image loads", Images},
    {"debug-output", "Debug output", DebugOutput},
    {"notes", "Notes", Notes},
    {"end", "How the boot ended", End},
};

// This text is streamed as it is and does not pass through fmt, so its braces are not doubled.
// Adding it to a format string would require that.
constexpr const char *kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#1d1d1f;background:#fff}
h1{font-size:1.4em}h2{border-bottom:2px solid #446;padding-bottom:.2em}h3{margin-top:1.5em}
table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #ccd;padding:2px 6px;text-align:left;vertical-align:top}
th{background:#eef}code{font:12px ui-monospace,monospace;word-break:break-all}
ul{margin:.2em 0 .2em 1.2em;padding:0}li.device{list-style:square}.kind{color:#446;font-weight:600}
.tag{background:#dfe;border-radius:3px;padding:0 4px;font-size:12px}li.loader{list-style:circle;color:#063}
svg.timeline rect.acted{fill:#e07b00}svg.timeline rect.ran{fill:#9ab}svg.timeline rect.skipped{fill:#eee;stroke:#ccc}
tr.step.acted{background:#fff1e0}tr.image.refused{background:#fde2e2}tr.option.deleted{color:#999}
p.end{font-weight:600;padding:.5em;background:#eef}p.end.os_loader{background:#e3f6e3}p.end.reset,p.end.halt{background:#fde2e2}
)";

}  // namespace

void WriteHtmlPage(std::ostream &out, const RunHeader &header, const std::vector<BootReport> &reports, int exitStatus) {
  out << "<!DOCTYPE html>\n<html lang=en><head><meta charset=utf-8><title>bootsim: " << Escape(header.scenario)
      << "</title><style>" << kStyle << "</style></head><body>\n";
  out << "<h1>bootsim boot: " << Escape(header.scenario) << "</h1>\n<p>";
  if (!header.nvram.empty()) out << "NVRAM file <code>" << Escape(header.nvram) << "</code>; ";
  out << fmt::format("{} boot{}, exit status {}.</p>\n<nav><ul>", reports.size(), reports.size() == 1 ? "" : "s",
                     exitStatus);
  // The links use the report's own number, the same one that forms the section ids below, not its
  // position in the vector.
  for (const auto &r : reports)
    out << fmt::format("<li><a href=\"#boot{}\">Boot {}</a>: {}</li>", r.number, r.number, Escape(DescribeEnd(r.end)));
  out << "</ul></nav>\n";
  for (const auto &r : reports) {
    out << fmt::format(
        "<section class=boot id=\"boot{}\" data-boot=\"{}\"><h2>Boot {} of {}: boot mode {} (0x{:02X})</h2>\n",
        r.number, r.number, r.number, reports.size(), Escape(r.bootModeName), r.bootMode);
    if (!r.bdsEntryCalled) out << "<p>No BDS architectural protocol was installed; BdsEntry was not called.</p>";
    for (const Section &s : kSections) {
      // The body is rendered before its wrapper is written, since only the result tells whether
      // the section is wanted.
      const std::string body = s.render(r);
      if (body.empty()) continue;
      out << fmt::format("<section class=\"{}\" id=\"boot{}-{}\"><h3>{}</h3>\n{}\n</section>\n", s.id, r.number, s.id,
                         s.title, body);
    }
    out << "</section>\n";
  }
  // The script is the last element of the body, so its console message appears only after the
  // browser has parsed all the sections above it.
  out << "<script>console.log('bootsim page ready');</script>\n</body></html>\n";
}

}  // namespace bootsim
