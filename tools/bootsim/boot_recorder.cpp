/*
 * Boots a simulated machine once and turns what happens into a BootReport. RecordBoot attaches an
 * observer, runs the boot, then has Finish complete the report from the state the boot left. Some
 * callbacks write straight into the report, while others buffer loads, variable writes and the
 * trace positions where steps began. Those positions tie everything together: StepAt turns one
 * into a step, and the optional trace is merged by them. Variable and option changes come from
 * comparing copies of the variable store taken at the start of the boot and of each step with its
 * later contents.
 */
#include "boot_recorder.h"

#include "zynboot/legacy_boot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "boot_format.h"
#include "device_tree.h"
#include "execution_records.h"
#include "zynboot/boot_flow_steps.h"
#include "zynboot/fast_boot.h"
#include "zynboot/platform_data.h"
#include "bootselect/resources/string_package.h"
#include "common/host/devicepath_text_host.h"
#include "sim/components/component_trace.h"
#include "sim/components/platform_control.h"
#include "sim/components/smbios_protocol.h"
#include "sim/core/status_code_service.h"
#include "sim/hob/hob_builder.h"
#include "sim/readers/image_execution_info.h"
#include "uefi/capsule.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/image_execution_info.h"

extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace bootsim {
namespace {

// Services whose calls count as a step acting, and what they are called.
// Connects, loads, starts and installs count only when they succeeded.
std::optional<std::string> ActionOf(const sim::TraceEntry &t) {
  struct Rule {
    const char *service;
    const char *what;
    bool onlyOnSuccess;
  };
  // The strings end up in StepActivity::what, so several services may share one word: all three
  // protocol services become "protocol". "variable" has no rule here because CloseStep finds
  // variable changes by comparing the store, not by looking at calls.
  static const Rule rules[] = {
      {"ConnectController", "connect", true},
      {"DisconnectController", "disconnect", true},
      {"LoadImage", "load", true},
      {"StartImage", "start", true},
      {"InstallProtocolInterface", "protocol", true},
      {"InstallMultipleProtocolInterfaces", "protocol", true},
      {"ReinstallProtocolInterface", "protocol", true},
      {"SignalEvent", "signal", false},
      {"ResetSystem", "reset", false},
      {"ChipsetRegister", "port", false},
  };
  for (const Rule &r : rules)
    if (t.service == r.service) {
      // A failed call ends the search with no action, so a step whose connects all failed is not
      // listed for them.
      if (r.onlyOnSuccess && EFI_ERROR(t.status)) return std::nullopt;
      return r.what;
    }
  return std::nullopt;
}

// The calls --trace shows: connects, image loads and starts, signals, resets,
// what the flash controller and the BIOS Guard service saw, POST codes, and
// every call made to a platform component.
bool Traced(const std::string &service) {
  // Names are matched whole, which is why "StartImage returned" needs its own entry beside
  // "StartImage". SetVariable and FastBootOutcome are absent because Finish adds those lines
  // itself from its own buffers.
  static const char *const shown[] = {"ConnectController",
                                      "DisconnectController",
                                      "LoadImage",
                                      "StartImage",
                                      "StartImage returned",
                                      "LoadOptions",
                                      "Exit",
                                      "SignalEvent",
                                      "ResetSystem",
                                      "ExitBootServices",
                                      "Dispatch",
                                      "SpiFlash",
                                      "ChipsetRegister",
                                      "BiosGuard",
                                      "BiosGuardValidate",
                                      "SmmCommunicate",
                                      "FirmwareManagement",
                                      "UpdateTool",
                                      "PciIo.AllocateBuffer",
                                      "PciIo.Map",
                                      "TraceHub",
                                      "ExtendedCmos",
                                      "DebugScratch",
                                      "PostCode"};
  return sim::components::IsComponentCall(service) ||
         std::any_of(std::begin(shown), std::end(shown), [&](const char *s) { return service == s; });
}

// Compares position by position, so the same variables in a different order count as a difference.
// A value that is changed and put back between the two copies leaves no trace here.
bool SameVariables(const std::vector<sim::StoredVariable> &a, const std::vector<sim::StoredVariable> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || !(a[i].guid == b[i].guid) || a[i].attributes != b[i].attributes ||
        a[i].data != b[i].data)
      return false;
  return true;
}

// A variable is identified by name and GUID together. The result points into vars and is valid
// only while that vector is left unchanged; null means there is no such variable.
const sim::StoredVariable *FindIn(const std::vector<sim::StoredVariable> &vars, const sim::StoredVariable &v) {
  for (const auto &x : vars)
    if (x.name == v.name && x.guid == v.guid) return &x;
  return nullptr;
}

std::string Utf8(const std::u16string &s) { return sim::dp::Utf8(reinterpret_cast<const CHAR16 *>(s.c_str())); }

// The records of the image execution information table, in order.
std::vector<ExecutionRecord> ExecutionRecords(sim::Platform &p) {
  return ReadExecutionRecords(p.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
}

std::string ActionText(UINT32 action) {
  std::string text;
  // The low bits hold one authentication result, not a set of flags, so they are masked out and
  // compared as a number. The initialized flag lies outside the mask and is added afterwards: 0xB
  // masks to 3, "no signature and no hash in db", and then gains ", image initialized (audit)".
  switch (action & EFI_IMAGE_EXECUTION_AUTHENTICATION) {
    case EFI_IMAGE_EXECUTION_AUTH_UNTESTED:
      text = "not tested";
      break;
    case EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED:
      text = "signature failed or not authorised";
      break;
    case EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED:
      text = "signature passed";
      break;
    case EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND:
      text = "no signature and no hash in db";
      break;
    case EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND:
      text = "forbidden by dbx";
      break;
    case EFI_IMAGE_EXECUTION_POLICY_FAILED:
      text = "refused by policy";
      break;
    default:
      // Prints the whole action rather than the masked part, so the bits outside the mask stay
      // visible for a result with no text of its own.
      text = fmt::format("action 0x{:X}", action);
      break;
  }
  if (action & EFI_IMAGE_EXECUTION_INITIALIZED) text += ", image initialized (audit)";
  return text;
}

// Anything but EFI_SUCCESS counts as refused, warnings included, which is stricter than the
// EFI_ERROR test ImageLoaded uses to pick the answer.
std::string Verdict(EFI_STATUS security) {
  if (security == EFI_SUCCESS) return "allowed";
  return "refused";
}

// The capsule tables of the GUIDs the scenario hands capsules over for, read
// back through the system table; each entry named by the capsule HOB (in
// list order) that points at it.
std::vector<CapsuleTableReport> CapsuleTables(sim::machine::Machine &machine) {
  std::vector<CapsuleTableReport> out;
  const sim::scenario::Scenario *scenario = machine.Scenario();
  sim::Platform &p = machine.Platform();
  if (scenario == nullptr || scenario->capsules.empty() || p.Hobs() == nullptr) return out;
  // Filled in HOB order, so a position in this list is the capsule index that the report gives.
  std::vector<uint64_t> addresses;
  for (const sim::HobView &hob : sim::WalkHobs(p.Hobs()->Data(), p.Hobs()->Size()))
    if (hob.type == EFI_HOB_TYPE_UEFI_CAPSULE && hob.length >= sizeof(EFI_HOB_UEFI_CAPSULE)) {
      // Copied out rather than read through a cast pointer, so the HOB data needs no particular
      // alignment.
      EFI_HOB_UEFI_CAPSULE capsule;
      std::memcpy(&capsule, hob.start, sizeof(capsule));
      addresses.push_back(capsule.BaseAddress);
    }
  std::vector<EFI_GUID> seen;
  for (const auto &spec : scenario->capsules) {
    // Several capsules can share a GUID and then share one configuration table, so a GUID already
    // handled is skipped to keep its table from being reported twice.
    if (std::find(seen.begin(), seen.end(), spec.guid) != seen.end()) continue;
    seen.push_back(spec.guid);
    const auto *table = static_cast<const uint8_t *>(p.FindConfigurationTable(spec.guid));
    if (table == nullptr) continue;
    CapsuleTableReport report{sim::dp::GuidText(spec.guid), {}};
    // The count is read from the table itself, so the loop also stops one entry past the number of
    // capsule HOBs. With two capsules at most three entries are read: enough to show that the
    // table is too long without following a wild count through memory.
    UINT32 count = 0;
    std::memcpy(&count, table, sizeof(count));
    // A table longer than the capsules handed over cannot be the driver's.
    for (UINT32 i = 0; i < count && i <= addresses.size(); ++i) {
      uint64_t entry = 0;
      std::memcpy(&entry, table + offsetof(EFI_CAPSULE_TABLE, CapsulePtr) + i * sizeof(void *), sizeof(entry));
      auto at = std::find(addresses.begin(), addresses.end(), entry);
      // An entry that matches no capsule HOB becomes -1. If two HOBs carry the same address, the
      // first one gives the index.
      report.capsules.push_back(at == addresses.end() ? -1 : static_cast<int>(at - addresses.begin()));
    }
    out.push_back(std::move(report));
  }
  return out;
}

// Reads a global variable of exactly two bytes, low byte first: 0x05 0x01 gives 0x0105. A variable
// of another size is treated like a missing one.
std::optional<uint16_t> U16Variable(const std::vector<sim::StoredVariable> &vars, const char16_t *name) {
  for (const auto &v : vars)
    if (v.guid == EFI_GLOBAL_VARIABLE && v.name == name && v.data.size() == 2)
      return static_cast<uint16_t>(v.data[0] | (v.data[1] << 8));
  return std::nullopt;
}

// Decodes one copy of the variable store, so the same function serves the start of the boot, both
// sides of a step and the end. Variables outside the global namespace are ignored even when their
// names look like boot options.
BootManagerState BootManagerOf(const std::vector<sim::StoredVariable> &vars) {
  BootManagerState state;
  for (const auto &v : vars) {
    if (!(v.guid == EFI_GLOBAL_VARIABLE)) continue;
    if (auto n = BootOptionNumber(v.name)) state.options.push_back(DecodeBootOption(*n, v.data));
    if (v.name == u"BootOrder") {
      std::vector<uint16_t> numbers;
      // The bound i + 1 drops an odd trailing byte: five bytes give two numbers. An empty
      // BootOrder still sets bootOrder to an empty list, which stays distinct from nullopt for a
      // missing variable.
      for (size_t i = 0; i + 1 < v.data.size(); i += 2)
        numbers.push_back(static_cast<uint16_t>(v.data[i] | (v.data[i + 1] << 8)));
      state.bootOrder = numbers;
    }
  }
  std::sort(state.options.begin(), state.options.end(),
            [](const auto &a, const auto &b) { return a.number < b.number; });
  state.bootCurrent = U16Variable(vars, u"BootCurrent");
  state.bootNext = U16Variable(vars, u"BootNext");
  state.timeout = U16Variable(vars, u"Timeout");
  return state;
}

// The result points into state.options, so state must outlive it.
const BootOptionReport *OptionIn(const BootManagerState &state, uint16_t number) {
  for (const auto &o : state.options)
    if (o.number == number) return &o;
  return nullptr;
}

// A missing BootOrder and a number that is not in it both give nullopt. For a number listed twice
// the first place counts.
std::optional<size_t> PlaceIn(const BootManagerState &state, uint16_t number) {
  if (!state.bootOrder) return std::nullopt;
  auto at = std::find(state.bootOrder->begin(), state.bootOrder->end(), number);
  if (at == state.bootOrder->end()) return std::nullopt;
  return static_cast<size_t>(at - state.bootOrder->begin());
}

// Each option's change between two states. A move is a change of its place
// among the options both states order, so that an option created or deleted
// ahead of it does not count as moving it.
std::vector<OptionChange> OptionChanges(const BootManagerState &from, const BootManagerState &to) {
  std::vector<OptionChange> out;
  // Reduces an order to the numbers that both orders hold, without repeats. From {1,2,3} to
  // {4,2,1,3} the kept lists are {1,2,3} and {2,1,3}: 1 and 2 moved, while 3 did not, although
  // option 4 pushed it back by one in BootOrder. Both lists hold the same numbers and so have the
  // same length.
  auto kept = [&](const BootManagerState &state) {
    std::vector<uint16_t> order;
    if (!state.bootOrder) return order;
    for (uint16_t n : *state.bootOrder)
      if (PlaceIn(from, n) && PlaceIn(to, n) && std::find(order.begin(), order.end(), n) == order.end())
        order.push_back(n);
    return order;
  };
  const std::vector<uint16_t> keptFrom = kept(from), keptTo = kept(to);
  std::vector<uint16_t> numbers;
  for (const auto *state : {&from, &to})
    for (const auto &o : state->options)
      if (std::find(numbers.begin(), numbers.end(), o.number) == numbers.end()) numbers.push_back(o.number);
  std::sort(numbers.begin(), numbers.end());
  for (uint16_t n : numbers) {
    const BootOptionReport *a = OptionIn(from, n), *b = OptionIn(to, n);
    if (a == nullptr) {
      // Step 0 is a placeholder here and in the entries below; CloseStep fills in the real step.
      out.push_back({0, n, "created"});
      continue;
    }
    if (b == nullptr) {
      out.push_back({0, n, "deleted"});
      continue;
    }
    // These tests are independent, so one option can be renamed, changed and moved in the same
    // step and gets an entry for each.
    if (a->description != b->description) out.push_back({0, n, "renamed"});
    if (a->valid != b->valid || a->devicePath != b->devicePath || a->attributes != b->attributes ||
        a->firmwareCreated != b->firmwareCreated)
      out.push_back({0, n, "changed"});
    // For a number in neither kept list this gives the list length. The two lengths are equal, so
    // such an option does not look moved by this test; the has_value comparison below catches an
    // option that entered or left BootOrder.
    auto place = [&](const std::vector<uint16_t> &order) {
      return std::find(order.begin(), order.end(), n) - order.begin();
    };
    if (place(keptFrom) != place(keptTo) || PlaceIn(from, n).has_value() != PlaceIn(to, n).has_value())
      out.push_back({0, n, "moved"});
  }
  return out;
}

// Events are tested against sim::kStepByHost, while step marks and trace lines are tested against
// StepByHost, so the two values have to agree.
static_assert(StepByHost == sim::kStepByHost, "the report and the machine mean the same host step");

// Watches one machine for as long as it exists. It keeps references to the machine and the report,
// so both must outlive it. Results that depend on how the boot ended, or that need merging by
// trace position, wait in the private buffers until Finish.
class Recorder : public sim::Observer {
 public:
  Recorder(sim::machine::Machine &machine, BootReport &report) : machine_(machine), report_(report) {
    machine_.Observers().Add(this);
  }
  ~Recorder() override { machine_.Observers().Remove(this); }
  // The machine holds the address of this object as an observer. A copy would not be registered,
  // yet its destructor would still ask for its removal.
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  void BootStarting(const sim::EventContext &at) override {
    traceStart_ = at.traceIndex;
    resetStep_.reset();
    // A full copy, because the store goes on changing during the boot. Finish compares against it,
    // and NoteWhereNewOptionsWereFound uses it to tell new options from old ones.
    bootVariables_ = Vars().All();
    report_.before = BootManagerOf(bootVariables_);
    report_.bootNextBefore = BootNext();
    writes_.clear();
    loads_.clear();
    pcdSets_.clear();
    // Remembers how many messages were already complete, so that Finish can skip them and report
    // those of this boot.
    hubMessagesAtStart_ = machine_.Platform().TraceHubModel().Messages().size();
    bootStart_ = machine_.Platform().Events().Now();
  }

  // The fast-boot outcome codes, read as they are reported so that each
  // carries its step.
  void ServiceCalled(const sim::TraceEntry &entry, const sim::EventContext &at) override {
    if (entry.service != "ReportStatusCode") return;
    // Takes the newest record as the one this call made, which relies on the status code service
    // having stored it before this callback runs.
    const auto &records = machine_.Platform().StatusCode().Records();
    if (records.empty()) return;
    const sim::StatusCodeRecord &code = records.back();
    if ((code.type & EFI_STATUS_CODE_TYPE_MASK) != EFI_PROGRESS_CODE || code.value != FastBootOutcomeProgressCode)
      return;
    // The trace index stored below lets Finish place the outcome among the service calls. A new
    // outcome also clears normalBootFollowed, which StepStarting sets again once a step after the
    // fast-boot gate begins.
    FastBootOutcomeReport outcome = ReadFastBootOutcome(code.data);
    // Work done by the host between steps belongs to no firmware step, so it is recorded without
    // one.
    outcome.step = at.step && *at.step != sim::kStepByHost ? at.step : std::nullopt;
    outcome.traceIndex = at.traceIndex;
    report_.fastBoot.outcomes.push_back(std::move(outcome));
    report_.fastBoot.normalBootFollowed = false;
  }

  void ControllerConnected(const sim::ConnectEvent &connect, const sim::EventContext &) override {
    // A recursive call tells of each child it reaches too; those are part
    // of the one call.
    if (connect.nested) return;
    // A single outer call that started three drivers adds one to connectCalls, one to
    // connectCallsStartedDriver and three to driverStarts.
    ++report_.connectCalls;
    if (connect.driversStarted != 0) ++report_.connectCallsStartedDriver;
    report_.driverStarts += connect.driversStarted;
  }

  void PcdSet(const sim::PcdSetEvent &set, const sim::EventContext &at) override {
    pcdSets_.push_back({at.step, set.token, set.space ? sim::dp::GuidText(*set.space) : std::string(), set.value});
  }

  void StepStarting(unsigned step, const sim::EventContext &at) override {
    // The mark, the variable copy and the start time form the baseline that CloseStep measures
    // against, so they have to be taken before the step does any work.
    stepTraceMark_ = at.traceIndex;
    stepVariables_ = Vars().All();
    // Marks are appended as steps start, which keeps their trace indexes in ascending order;
    // StepAt depends on that.
    stepMarks_.push_back({step, at.traceIndex});
    stepStart_ = machine_.Platform().Events().Now();
    if (!report_.fastBoot.outcomes.empty() && step > BootFlowStepNumber::FastBootGate)
      report_.fastBoot.normalBootFollowed = true;
    // The options as the write-back step left them.
    if (step == sim::machine::kOptionWriteBackStep + 1) CaptureOptions();
  }

  void StepEnded(unsigned step, const sim::EventContext &at) override { CloseStep(step, at.traceIndex); }

  void Stalled(UINTN microseconds, const sim::EventContext &) override {
    ++report_.stalls;
    report_.stalledMicroseconds += microseconds;
  }

  // The step that asked for a reset, for the end of the report.
  void ResetRequested(const sim::ResetEvent &, const sim::EventContext &at) override {
    // Held back rather than written to the report, because it matters only if the boot ends in a
    // reset. When several resets are requested, the last request wins.
    resetStep_ = at.step && *at.step != sim::kStepByHost ? at.step : std::nullopt;
  }

  // Every firmware SetVariable is noted where it falls among the other
  // service calls, for the trace.
  void VariableWritten(const sim::VariableWrite &write, const sim::EventContext &at) override {
    // Failed writes and deletions are kept too. The trace index is the position of the next
    // service call to be logged, which is how Finish knows where the write belongs.
    writes_.push_back({at.traceIndex, at.step, write});
  }

  // Every LoadImage, from the dispatcher or the drivers: the path is kept in
  // the UEFI text form and the security answers are those made for this load.
  void LoadStarting(const sim::LoadEvent &load, const sim::EventContext &at) override {
    Pending pending;
    // Outside any step the load is given StepBeforeBds, since ImageLoadReport::step is a plain
    // number and cannot be empty.
    pending.report.step = at.step.value_or(StepBeforeBds);
    pending.report.path = load.path == nullptr ? std::string("(from a buffer)")
                                               : common::host::DevicePathToUtf8(load.path).value_or("(malformed path)");
    // ImageLoaded compares this count with the later one to tell whether an execution record was
    // added during the load.
    pending.recordsBefore = ExecutionRecords(machine_.Platform()).size();
    // Used as a stack: when a second load starts before the first has finished, ImageLoaded takes
    // the inner one off first and the pairs still match.
    pending_.push_back(std::move(pending));
  }

  void ImageLoaded(const sim::LoadEvent &load, const sim::EventContext &at) override {
    if (pending_.empty()) return;
    LoadRecord record;
    record.report = std::move(pending_.back().report);
    const size_t recordsBefore = pending_.back().recordsBefore;
    pending_.pop_back();
    // The first error sticks; without one the last answer stands. The answers success, access
    // denied, success therefore give access denied. With no security call at all the answer stays
    // empty and the verdict is "not checked".
    std::optional<EFI_STATUS> answer;
    for (const sim::SecurityCall &call : load.securityCalls)
      if (!answer || !EFI_ERROR(*answer)) answer = call.status;
    record.report.loadStatus = StatusName(load.status);
    record.report.loadError = load.failure;
    std::vector<ExecutionRecord> records = ExecutionRecords(machine_.Platform());
    // A record is attributed to this load only if the table grew, so an older record is not
    // reported for a load that made none.
    if (records.size() > recordsBefore) {
      record.report.executionRecord = ActionText(records.back().action);
      record.report.record = records.back();
    }
    if (answer) {
      record.report.securityStatus = StatusName(*answer);
      record.report.verdict = Verdict(*answer);
    } else {
      record.report.verdict = "not checked";
    }
    record.image = load.image;
    // The index is the trace size just after the LoadImage entry was logged, so 42 means entry 41.
    // The zero case keeps the unsigned subtraction from wrapping.
    record.traceIndex = at.traceIndex == 0 ? 0 : at.traceIndex - 1;  // the LoadImage entry
    loads_.push_back(std::move(record));
  }

  void Finish(const sim::BootEnd &end, bool withTrace);

 private:
  struct StepMark {
    unsigned step;
    size_t traceIndex;
  };
  struct WriteMark {
    size_t traceIndex;  // platform trace size when the write was made
    std::optional<unsigned> step;
    sim::VariableWrite write;
  };
  struct LoadRecord {
    ImageLoadReport report;
    EFI_HANDLE image = nullptr;
    size_t traceIndex = 0;  // the LoadImage entry of the platform trace
  };
  // A load that has started but not finished. It passes what was known at LoadStarting on to
  // ImageLoaded.
  struct Pending {
    ImageLoadReport report;
    size_t recordsBefore = 0;
  };

  sim::VariableStore &Vars() { return machine_.Platform().Variables(); }
  std::optional<uint16_t> BootNext() {
    const sim::StoredVariable *v = Vars().Find(u"BootNext", EFI_GLOBAL_VARIABLE);
    return Uint16Value(v != nullptr ? &v->data : nullptr);
  }
  void CloseStep(unsigned step, size_t traceEnd);
  void CaptureOptions();
  void NoteWhereNewOptionsWereFound();
  std::optional<unsigned> StepAt(size_t traceIndex) const;
  std::vector<DisplayReport> Displays(const std::vector<sim::TraceEntry> &trace) const;

  sim::machine::Machine &machine_;
  BootReport &report_;
  // Index in the platform trace at which this boot begins. Loops over the trace clamp it to the
  // trace size, so they simply do nothing if the trace is shorter.
  size_t traceStart_ = 0;
  size_t stepTraceMark_ = 0;
  // Refreshed when a step starts and compared by CloseStep; bootVariables_ stays as it was at the
  // start of the boot.
  std::vector<sim::StoredVariable> stepVariables_;
  std::vector<sim::StoredVariable> bootVariables_;
  std::vector<StepMark> stepMarks_;
  std::vector<WriteMark> writes_;
  std::vector<LoadRecord> loads_;
  std::optional<unsigned> resetStep_;
  std::vector<Pending> pending_;
  uint64_t stepStart_ = 0;
  uint64_t bootStart_ = 0;
  std::vector<PcdSetReport> pcdSets_;
  size_t hubMessagesAtStart_ = 0;
};

// Records what the step did.
void Recorder::CloseStep(unsigned step, size_t traceEnd) {
  StepActivity activity;
  activity.number = step;
  const char *name = BootFlowStepName(step);
  activity.name = name != nullptr ? name : fmt::format("step {}", step);
  // Adds each word once, so activity.what lists the kinds of action in the order they were first
  // found, not how often they happened.
  auto note = [&](const std::string &what) {
    if (std::find(activity.what.begin(), activity.what.end(), what) == activity.what.end())
      activity.what.push_back(what);
  };
  const uint64_t now = machine_.Platform().Events().Now();
  // Recorded for quiet steps as well, unlike report_.steps. The comparison keeps the unsigned
  // difference from wrapping if the clock reads earlier than at the step's start.
  report_.stepTimes.push_back({step, stepStart_, now >= stepStart_ ? now - stepStart_ : 0});
  if (!SameVariables(stepVariables_, Vars().All())) {
    note("variable");
    // Rebuilds the boot manager state from both copies, which is worthwhile only once the store is
    // known to differ.
    for (OptionChange &change : OptionChanges(BootManagerOf(stepVariables_), BootManagerOf(Vars().All()))) {
      change.step = step;
      report_.optionChanges.push_back(std::move(change));
    }
  }
  const auto &trace = machine_.Platform().Trace();
  // Covers the entries logged from the step's start up to, but not including, traceEnd.
  for (size_t i = stepTraceMark_; i < traceEnd && i < trace.size(); ++i)
    if (auto what = ActionOf(trace[i])) note(*what);
  if (!activity.what.empty()) report_.steps.push_back(std::move(activity));
}

// Finds the last step that had started by the given trace position. With step 1 marked at 10 and
// step 2 at 25, entry 24 belongs to step 1, entry 25 to step 2, and entry 9 to none. Entries
// logged after a step ends count towards it until the next mark.
std::optional<unsigned> Recorder::StepAt(size_t traceIndex) const {
  std::optional<unsigned> step;
  for (const auto &m : stepMarks_) {
    if (m.traceIndex > traceIndex) break;
    step = m.step;
  }
  return step;
}

void Recorder::CaptureOptions() {
  report_.optionsCaptured = true;
  BootManagerState state = BootManagerOf(Vars().All());
  // The options must be in the report before NoteWhereNewOptionsWereFound runs, because it works
  // on report_.options and fills in foundAtStep there.
  report_.options = std::move(state.options);
  NoteWhereNewOptionsWereFound();
  report_.bootOrder = std::move(state.bootOrder);
  report_.legacyDevOrder.reset();
  if (const auto *order = Vars().Find(u"LegacyDevOrder", LegacyDevOrderGuid))
    report_.legacyDevOrder = DecodeLegacyDevOrder(order->data);
}

// The path of a file the firmware opened ends with the option's path (a
// short form names the partition and the file only), loader names compared
// as FAT compares them.
bool OpenedFileIs(const std::string &opened, const std::string &optionPath) {
  // An empty option path would be a suffix of every file, so it matches none.
  if (optionPath.empty() || opened.size() < optionPath.size()) return false;
  const size_t at = opened.size() - optionPath.size();
  // The match has to begin at a device path node: an option path starting with "HD(1" fits after
  // "Pci(0x1,0x0)/" but not in the middle of another node's text.
  if (at != 0 && opened[at - 1] != '/') return false;
  // The cast to unsigned char is required because toupper is undefined for negative char values,
  // which non-ASCII bytes in a UTF-8 path can produce. The whole path is compared without regard
  // to case, not just the file name.
  for (size_t i = 0; i < optionPath.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(opened[at + i])) !=
        std::toupper(static_cast<unsigned char>(optionPath[i])))
      return false;
  return true;
}

void Recorder::NoteWhereNewOptionsWereFound() {
  const auto &trace = machine_.Platform().Trace();
  for (auto &option : report_.options) {
    // A backslash in the text means that the path names a file; options that lead only to a device
    // have no file open to look for.
    if (!option.valid || !option.firmwareCreated || option.devicePath.find('\\') == std::string::npos) continue;
    // Option variables use four upper-case hex digits, so option 10 is looked up as "Boot000A".
    const auto name = sim::dp::Ucs2(fmt::format("Boot{:04X}", option.number));
    if (std::any_of(bootVariables_.begin(), bootVariables_.end(),
                    [&](const auto &v) { return v.guid == EFI_GLOBAL_VARIABLE && v.name == name; }))
      continue;
    for (size_t i = std::min(traceStart_, trace.size()); i < trace.size(); ++i) {
      if (trace[i].service != "FileOpen" || EFI_ERROR(trace[i].status)) continue;
      if (!OpenedFileIs(trace[i].detail, option.devicePath)) continue;
      auto step = StepAt(i);
      if (step && *step != StepByHost) option.foundAtStep = step;
      // The first successful open settles the question. If it was the host's own, foundAtStep
      // stays empty and later opens are not considered.
      break;
    }
  }
}

// The outputs the multi-output display model made this boot (they carry a
// graphics output until the next boot), cleared when a fill covered the
// whole screen.
std::vector<DisplayReport> Recorder::Displays(const std::vector<sim::TraceEntry> &trace) const {
  std::vector<DisplayReport> out;
  sim::Platform &p = machine_.Platform();
  std::vector<std::string> made;
  // Looks at the handles as they are when the boot has ended, so an output whose protocol was
  // removed before then is not listed.
  for (EFI_HANDLE h : p.Protocols().HandlesWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) {
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.Protocols().Find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (path == nullptr) continue;
    if (auto text = common::host::DevicePathToUtf8(path)) made.push_back(*text);
  }
  bool any = false;
  for (size_t i = std::min(traceStart_, trace.size()); i < trace.size(); ++i)
    any = any || trace[i].service == "component:Display.Start";
  // Graphics outputs alone do not prove that the display model made them; without a start of the
  // model during this boot nothing is reported.
  if (!any) return out;
  // Sorting by path makes the order independent of the order of the handles.
  std::sort(made.begin(), made.end());
  for (const auto &output : made) {
    DisplayReport d{output, false, std::nullopt};
    for (size_t i = std::min(traceStart_, trace.size()); i < trace.size(); ++i) {
      const auto &t = trace[i];
      // The colon after the path keeps an output whose path is the beginning of another's from
      // claiming the other's fills.
      if (t.service == "component:Display.Fill" && t.detail.rfind(output + ":", 0) == 0 &&
          t.detail.ends_with(", whole screen")) {
        d.cleared = true;
        // Overwritten by later fills, so this is the step of the last whole-screen fill.
        d.clearedStep = StepAt(i);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

void Recorder::Finish(const sim::BootEnd &end, bool withTrace) {
  BootReport &report = report_;
  auto &vars = Vars();
  const auto &after = vars.All();
  report.after = BootManagerOf(after);
  report.devices = ReadDeviceTree(machine_.Platform());
  // Works on the end result: a variable that was rewritten with the same data and attributes, or
  // deleted and then restored, does not appear. Deletions need the second loop below, since a
  // deleted variable is no longer in the final store; its size and attributes come from the
  // starting copy.
  for (const auto &v : after) {
    const sim::StoredVariable *before = FindIn(bootVariables_, v);
    if (before == nullptr) {
      report.variables.push_back(
          {VariableChange::Kind::Created, Utf8(v.name), NamespaceName(v.guid), v.attributes, v.data.size()});
    } else if (before->data != v.data || before->attributes != v.attributes) {
      report.variables.push_back(
          {VariableChange::Kind::Changed, Utf8(v.name), NamespaceName(v.guid), v.attributes, v.data.size()});
    }
  }
  for (const auto &v : bootVariables_)
    if (FindIn(after, v) == nullptr)
      report.variables.push_back(
          {VariableChange::Kind::Deleted, Utf8(v.name), NamespaceName(v.guid), v.attributes, v.data.size()});

  const auto &trace = machine_.Platform().Trace();
  for (const auto &load : loads_) report.images.push_back(load.report);
  report.capsuleTables = CapsuleTables(machine_);
  report.displays = Displays(trace);
  // Without these the boot device filter keeps no UEFI device, which would
  // otherwise look like a platform without disks.
  if (const auto *setup = vars.Find(u"Setup", SetupVariableGuid); setup == nullptr) {
    report.notes.push_back("there is no \"Setup\" variable, so the boot device filter removed every UEFI device");
  } else if (setup->data.size() <= 0xF3A || setup->data[0xF3A] == 0) {
    report.notes.push_back(
        "\"Setup\" byte 0xF3A (UEFI boot) is 0, so the boot device filter removed every UEFI device");
  }

  // The trace hub's messages of this boot, then any it left open.
  const sim::TraceHub &hub = machine_.Platform().TraceHubModel();
  for (size_t i = hubMessagesAtStart_; i < hub.Messages().size(); ++i)
    report.debugOutput.push_back({StepAt(hub.Messages()[i].openedAt), hub.Messages()[i]});
  // Messages still open have no place in the completed list, so the trace position where they
  // opened decides whether they belong to this boot.
  for (const sim::SysTMessage &m : hub.OpenMessages())
    if (m.openedAt >= traceStart_) report.debugOutput.push_back({StepAt(m.openedAt), m});
  report.pcdSets = pcdSets_;
  const uint64_t now = machine_.Platform().Events().Now();
  report.simulatedTicks = now >= bootStart_ ? now - bootStart_ : 0;
  if (sim::components::SmbiosProtocolModel *smbios = machine_.Smbios()) {
    report.board.smbiosPresent = true;
    report.board.biosVersion = smbios->String(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 2);
  }
  if (sim::components::PlatformControl *control = machine_.PlatformControl()) {
    report.board.platformControlPresent = true;
    // The model's call list can include calls from other boots, so they are filtered by boot
    // number.
    for (const auto &call : control->Calls())
      if (call.boot == machine_.Platform().BootNumber())
        report.board.platformControlCalls.push_back({call.arguments.begin(), call.arguments.end()});
  }

  report.bootNextAfter = BootNext();
  switch (end.kind) {
    case sim::BootEnd::Kind::LoaderTookOver: {
      report.end.kind = "os_loader";
      // The path from the boot end serves as a fallback; the loop below replaces it with the path
      // recorded when the image was loaded, if the handles match. Null handles are skipped so that
      // a load without an image cannot match.
      report.end.image = end.loaderPath;
      for (const auto &load : loads_)
        if (load.image != nullptr && load.image == end.loaderImage) report.end.image = load.report.path;
      report.end.exitBootServices = end.exitBootServices;
      if (const auto *loader = machine_.Platform().Images().RecordOf(end.loaderImage))
        report.end.loaderNotRun = loader->standIn;
      if (const auto *current = vars.Find(u"BootCurrent", EFI_GLOBAL_VARIABLE); current && current->data.size() == 2) {
        uint16_t n = static_cast<uint16_t>(current->data[0] | (current->data[1] << 8));
        report.end.option = n;
        // Looks the option up in the final store, so the description stays empty if the option was
        // deleted during the boot.
        if (const auto *option = vars.Find(sim::dp::Ucs2(fmt::format("Boot{:04X}", n)), EFI_GLOBAL_VARIABLE))
          report.end.optionDescription = DecodeBootOption(n, option->data).description;
      }
      report.exitStatus = ExitLoaderTookOver;
      break;
    }
    case sim::BootEnd::Kind::LegacyBoot:
      report.end.kind = "legacy_boot";
      report.end.bbsIndex = end.bbsIndex;
      report.end.bbsDescription = end.bbsDescription;
      report.exitStatus = ExitLoaderTookOver;
      break;
    case sim::BootEnd::Kind::Reset:
      report.end.kind = "reset";
      report.end.resetType = ResetTypeName(end.resetType);
      report.end.resetStep = resetStep_;
      report.exitStatus = ExitResetOrHalt;
      break;
    case sim::BootEnd::Kind::Halt:
      report.end.kind = "halt";
      report.end.haltReason = end.haltReason;
      report.exitStatus = ExitResetOrHalt;
      break;
    default:
      report.end.kind = "returned";
      report.exitStatus = ExitNothingBooted;
      break;
  }

  if (withTrace) {
    size_t w = 0;
    auto emitWritesUpTo = [&](size_t traceIndex) {
      // A write carries the trace size at the time it was made, so one with index 7 came after
      // entry 6 and is printed before entry 7. The cursor w moves forward only, which prints each
      // write once.
      for (; w < writes_.size() && writes_[w].traceIndex <= traceIndex; ++w) {
        const auto &write = writes_[w].write;
        std::string detail = write.deleted
                                 ? fmt::format("{} ({}) delete", Utf8(write.name), NamespaceName(write.guid))
                                 : fmt::format("{} ({}) attributes 0x{:X}, {} bytes", Utf8(write.name),
                                               NamespaceName(write.guid), write.attributes, write.data.size());
        report.trace.push_back({writes_[w].step, "SetVariable", detail, StatusName(write.status)});
      }
    };
    auto outcome = report.fastBoot.outcomes.begin();
    for (size_t i = std::min(traceStart_, trace.size()); i < trace.size(); ++i) {
      emitWritesUpTo(i);
      // Runs before the Traced filter because ReportStatusCode entries are not shown themselves;
      // the outcome line appears in their place. Since traceIndex is at most i, the status lookup
      // stays inside the trace.
      for (; outcome != report.fastBoot.outcomes.end() && outcome->traceIndex <= i; ++outcome)
        report.trace.push_back(
            {StepAt(i), "FastBootOutcome", DescribeOutcome(*outcome), StatusName(trace[outcome->traceIndex].status)});
      if (!Traced(trace[i].service)) continue;
      std::string detail = trace[i].detail;
      // Shows the device path text kept by LoadStarting in place of the trace's own detail for the
      // LoadImage call.
      for (const auto &load : loads_)
        if (load.traceIndex == i && trace[i].service == "LoadImage") detail = load.report.path;
      report.trace.push_back({StepAt(i), trace[i].service, detail, StatusName(trace[i].status)});
    }
    // Writes made after the last service call have an index equal to the trace size, which the
    // loop does not reach, so they are flushed here.
    emitWritesUpTo(SIZE_MAX);
  }
}

}  // namespace

void AddDrivers(sim::machine::Machine &machine) {
  machine.AddEntryPoint("bootselect", BootSelectEntryPoint);
  machine.AddEntryPoint("imageauth", ImageAuthEntryPoint);
  machine.AddImageResources(
      "bootselect", std::span<const uint8_t>(bootselect::StringPackageList.Bytes, bootselect::StringPackageListSize));
}

BootReport RecordBoot(sim::machine::Machine &machine, bool withTrace) {
  BootReport report;
  report.number = machine.Platform().BootNumber();
  // The scenario can give each boot its own mode, chosen by boot number; a machine without a
  // scenario is reported as a full-configuration boot.
  const EFI_BOOT_MODE mode =
      machine.Scenario() != nullptr ? machine.Scenario()->BootModeOf(report.number) : BOOT_WITH_FULL_CONFIGURATION;
  report.bootMode = mode;
  report.bootModeName = BootModeName(mode);
  // Must exist before Boot so that it receives BootStarting. It is declared after the report it
  // refers to and is therefore destroyed first.
  Recorder recorder(machine, report);
  const sim::BootEnd end = machine.Boot();
  report.bdsEntryCalled = machine.BdsEntryCalled();
  // Finish reads the live variable store, protocols and trace, so it has to run before the machine
  // is rebooted or changed.
  recorder.Finish(end, withTrace);
  return report;
}

}  // namespace bootsim
