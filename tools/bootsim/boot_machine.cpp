/*
 * Runs simulated boots of a scenario and records what the firmware did in a BootReport. Build must
 * succeed before Boot. During a run, BeforeStep divides the boot into numbered steps and
 * LoadImageThunk records image loads, both noting positions in the platform's trace. Finish then
 * compares variables with their state at the start and uses those positions to assign trace
 * entries to steps. The EFIAPI LoadImage wrapper has no context argument and finds its machine
 * through a global, so one machine can boot at a time.
 */
#include "boot_machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "boot_format.h"
#include "common/host/devicepath_text_host.h"
#include "bootselect/resources/string_package.h"
#include "sim/crypto/signature_service.h"
#include "uefi/protocol/bds_arch.h"
#include "uefi/protocol/image_execution_info.h"
#include "zynboot/boot_flow_steps.h"

// These entry points are linked into the program. Build maps them to the names by which a scenario
// refers to them.
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace bootsim {
namespace {

// Boot sets this and clears it before returning. LoadImageThunk uses it without a null check, so
// the wrapped service must be called only while Boot runs.
BootMachine *g_machine = nullptr;  // the machine whose boot is running, for the EFIAPI thunks

// Services whose calls count as a step acting, and what they are called.
// Connects, loads, starts and installs count only when they succeeded.
std::optional<std::string> ActionOf(const sim::TraceEntry &t) {
  struct Rule {
    const char *service;
    const char *what;
    bool onlyOnSuccess;
  };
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
  };
  for (const Rule &r : rules)
    if (t.service == r.service) {
      // This also decides whether a step connected anything: if all of its ConnectController calls
      // failed, CloseStep reports no connection.
      if (r.onlyOnSuccess && EFI_ERROR(t.status)) return std::nullopt;
      return r.what;
    }
  return std::nullopt;
}

// The calls --trace shows: connects, image loads and starts, signals, resets,
// and what the flash controller and the BIOS Guard service saw.
bool Traced(const std::string &service) {
  static const char *const shown[] = {"ConnectController",
                                      "DisconnectController",
                                      "LoadImage",
                                      "StartImage",
                                      "StartImage returned",
                                      "Exit",
                                      "SignalEvent",
                                      "ResetSystem",
                                      "ExitBootServices",
                                      "Dispatch",
                                      "SpiFlash",
                                      "BiosGuard",
                                      "PciIo.AllocateBuffer",
                                      "PciIo.Map",
                                      "SmmControl2.Trigger",
                                      "UsbStack"};
  return std::any_of(std::begin(shown), std::end(shown), [&](const char *s) { return service == s; });
}

// Compares position by position, so the same variables in another order count as different.
bool SameVariables(const std::vector<sim::StoredVariable> &a, const std::vector<sim::StoredVariable> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || !(a[i].guid == b[i].guid) || a[i].attributes != b[i].attributes ||
        a[i].data != b[i].data)
      return false;
  return true;
}

// The result points into vars and is valid only while that vector is unchanged.
const sim::StoredVariable *FindIn(const std::vector<sim::StoredVariable> &vars, const sim::StoredVariable &v) {
  for (const auto &x : vars)
    if (x.name == v.name && x.guid == v.guid) return &x;
  return nullptr;
}

std::string Utf8(const std::u16string &s) { return sim::dp::Utf8(reinterpret_cast<const CHAR16 *>(s.c_str())); }

// The records of the image execution information table, in order.
std::vector<UINT32> ExecutionActions(sim::Platform &p) {
  std::vector<UINT32> actions;
  // The table is a UINTN count followed by packed records of varying size. Fields are copied out
  // with memcpy because a record need not be aligned.
  const auto *table = static_cast<const uint8_t *>(p.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  if (table == nullptr) return actions;
  UINTN count = 0;
  std::memcpy(&count, table, sizeof(count));
  const uint8_t *at = table + sizeof(UINTN);
  // The cap of 4096 bounds the walk if the count is damaged.
  for (UINTN i = 0; i < count && i < 4096; ++i) {
    EFI_IMAGE_EXECUTION_INFO info;
    std::memcpy(&info, at, sizeof(info));
    // InfoSize covers the fixed part and the data behind it. A smaller value cannot be a whole
    // record, and 0 would read the same one again.
    if (info.InfoSize < sizeof(info)) break;
    actions.push_back(info.Action);
    at += info.InfoSize;
  }
  return actions;
}

std::string ActionText(UINT32 action) {
  std::string text;
  // The low bits hold one value and not separate flags, so they are masked and compared as a
  // whole. The initialized bit is added afterwards: 0x0B reads "no signature and no hash in db,
  // image initialized (audit)".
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
      text = fmt::format("action 0x{:X}", action);
      break;
  }
  if (action & EFI_IMAGE_EXECUTION_INITIALIZED) text += ", image initialized (audit)";
  return text;
}

std::string Verdict(EFI_STATUS security) {
  // A status other than EFI_SUCCESS counts as a refusal; the exact code is reported separately in
  // securityStatus.
  if (security == EFI_SUCCESS) return "allowed";
  return "refused";
}

}  // namespace

BootMachine::BootMachine(const sim::scenario::Scenario &scenario) : scenario_(scenario), devices_(platform_) {
  // The firmware sees just the protocol structure; owner is how the thunk gets back to this
  // object.
  hook_.protocol.BeforeStep = BeforeStepThunk;
  hook_.owner = this;
}

BootMachine::~BootMachine() = default;

bool BootMachine::Build(std::string *error) {
  // The map must be filled before ApplyScenario, because hooks takes a copy of it.
  entryPoints_["bootselect"] = BootSelectEntryPoint;
  entryPoints_["imageauth"] = ImageAuthEntryPoint;
  entryPoints_["signature_service"] = sim::SignatureServiceEntryPoint;
  sim::scenario::ScenarioHooks hooks;
  hooks.entryPoints = entryPoints_;
  if (!sim::scenario::ApplyScenario(scenario_, platform_, devices_, hooks, error)) return false;
  RegisterImages();
  // Every firmware SetVariable is noted where it falls among the other
  // service calls, for the trace; the store's answer is left alone.
  platform_.Variables().SetWriteFault([this](const sim::VariableWrite &) -> std::optional<EFI_STATUS> {
    // Finish pairs the nth mark with the nth recorded write, so this adds one mark per call
    // whatever becomes of the write. The trace size is the index the next service call will get.
    writeMarks_.push_back({platform_.Trace().size(), currentStep_});
    return std::nullopt;
  });
  return true;
}

// bootselect's strings as the HII resources of its image (the DXE core
// publishes them at load). The image service starts empty at every boot, so
// this is told again after a reboot; what each image does the scenario's own
// per-boot set-up tells.
void BootMachine::RegisterImages() {
  using Kind = sim::scenario::BehaviourSpec::Kind;
  const std::span<const uint8_t> strings(bootselect::StringPackageList.Bytes, bootselect::StringPackageListSize);
  for (const auto &fv : scenario_.volumes)
    for (const auto &f : fv.files)
      if (f.behaviour && f.behaviour->kind == Kind::Entry && f.behaviour->entry == "bootselect" && !f.image.empty())
        platform_.Images().SetPackageList(f.image, strings);
}

// The images are registered after the platform's reboot, which would otherwise discard them.
void BootMachine::Reboot() {
  platform_.Reboot();
  RegisterImages();
}

std::string BootMachine::UseNvramFile(const std::filesystem::path &path) { return platform_.UseNvramFile(path); }

// Returns the NVRAM file messages added since the last call. The mark also moves past other
// misuses, so nothing is looked at twice: with a mark of 2 and five entries, entries 2 to 4 are
// examined and the mark becomes 5.
std::vector<std::string> BootMachine::TakeWarnings() {
  std::vector<std::string> out;
  const auto &misuses = platform_.Misuses();
  for (size_t i = misuseMark_; i < misuses.size(); ++i)
    if (misuses[i].rfind("NVRAM file", 0) == 0) out.push_back(misuses[i]);
  misuseMark_ = misuses.size();
  return out;
}

// Every LoadImage, from the dispatcher or the drivers, passes here: the path
// is kept in the UEFI text form and the security answers made for this load
// are exactly those recorded while it ran.
EFI_STATUS EFIAPI BootMachine::LoadImageThunk(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                              EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *SourceBuffer,
                                              UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  BootMachine &m = *g_machine;
  LoadRecord record;
  record.report.step = m.currentStep_.value_or(StepBeforeBds);
  record.report.path = DevicePath == nullptr ? std::string("(from a buffer)")
                                             : common::host::DevicePathToUtf8(DevicePath).value_or("(malformed path)");
  // Both logs grow over the boot, so their sizes before the call show which entries belong to this
  // load.
  const size_t securityBefore = m.platform_.Images().SecurityCalls().size();
  const size_t recordsBefore = ExecutionActions(m.platform_).size();
  EFI_STATUS status =
      m.platformLoadImage_(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
  const auto &security = m.platform_.Images().SecurityCalls();
  std::optional<EFI_STATUS> answer;
  // The first error sticks and otherwise the last answer counts: success, access denied, success
  // gives access denied.
  for (size_t i = securityBefore; i < security.size(); ++i)
    if (!answer || !EFI_ERROR(*answer)) answer = security[i].status;
  record.report.loadStatus = StatusName(status);
  std::vector<UINT32> actions = ExecutionActions(m.platform_);
  // The last record is used only if the table grew during this load; otherwise it would describe
  // an earlier image.
  if (actions.size() > recordsBefore) record.report.executionRecord = ActionText(actions.back());
  if (answer) {
    record.report.securityStatus = StatusName(*answer);
    record.report.verdict = Verdict(*answer);
  } else {
    record.report.verdict = "not checked";
  }
  // A failed load keeps a null handle, which Finish skips when it looks for the loader that took
  // over.
  record.image = !EFI_ERROR(status) && ImageHandle != nullptr ? *ImageHandle : nullptr;
  // The platform's entry for this load is taken to be the newest one once the call has returned.
  // Finish checks the service name as well before it replaces that entry's detail with the path.
  record.traceIndex = m.platform_.Trace().empty() ? 0 : m.platform_.Trace().size() - 1;
  m.loads_.push_back(std::move(record));
  return status;
}

void EFIAPI BootMachine::BeforeStepThunk(BdsStepHookProtocol *This) {
  // The cast needs protocol to be the first member of HookInstance, so that both share one
  // address.
  reinterpret_cast<HookInstance *>(This)->owner->BeforeStep();
}

// The hook announces only the start of a step, so each call first closes the step before it. The
// last step is closed by Boot.
void BootMachine::BeforeStep() {
  // Copied first, because CloseStep clears currentStep_.
  const std::optional<unsigned> previous = currentStep_;
  const bool previousConnected = CloseStep();
  // Runs before the marks below are taken, so the host's own connects are not credited to the step
  // about to start.
  if (previous == kConnectAllStep && !previousConnected && report_ != nullptr) ConnectAllStandIn(*report_);
  // The first call is step 0; afterwards stepsCalled_ is one more than the running step.
  currentStep_ = stepsCalled_++;
  stepTraceMark_ = platform_.Trace().size();
  stepVariables_ = platform_.Variables().All();
  stepMarks_.push_back({*currentStep_, stepTraceMark_});
  // The hook runs before step 76: the options as step 75 wrote them.
  if (*currentStep_ == 76 && report_ != nullptr) CaptureOptions(*report_);
}

// When bootselect's connect-all step connects nothing (while it is still an
// empty placeholder), discovery would find no device at all; the host then
// connects every controller right after it, and reports that as its own
// doing, not the step's. Once the step connects devices itself, this stays
// out of the way.
void BootMachine::ConnectAllStandIn(BootReport &report) {
  // The mark makes StepAt assign the following trace entries to the host, while currentStep_ does
  // the same for image loads and variable writes made during the connects.
  stepMarks_.push_back({StepByHost, platform_.Trace().size()});
  currentStep_ = StepByHost;
  devices_.ConnectAll();
  currentStep_.reset();
  report.notes.push_back(
      fmt::format("step {} ({}) connected nothing, so the host connected all controllers "
                  "after it",
                  kConnectAllStep, BootFlowStepName(kConnectAllStep)));
}

// Records what the running step did; true when it connected a controller.
bool BootMachine::CloseStep() {
  // With no step open this does nothing, which covers the first hook call and a boot that never
  // reached a step.
  if (!currentStep_ || report_ == nullptr) return false;
  StepActivity activity;
  activity.number = *currentStep_;
  const char *name = BootFlowStepName(*currentStep_);
  activity.name = name != nullptr ? name : fmt::format("step {}", *currentStep_);
  // Keeps one entry per kind of action in order of first appearance, so ten connects show as one
  // "connect".
  auto note = [&](const std::string &what) {
    if (std::find(activity.what.begin(), activity.what.end(), what) == activity.what.end())
      activity.what.push_back(what);
  };
  // Compares the store before and after, so a write that leaves the same contents is not noted.
  if (!SameVariables(stepVariables_, platform_.Variables().All())) note("variable");
  const auto &trace = platform_.Trace();
  for (size_t i = stepTraceMark_; i < trace.size(); ++i)
    if (auto what = ActionOf(trace[i])) note(*what);
  // Must be worked out before activity is moved into the report. Steps that did nothing noted here
  // are left out.
  const bool connected = std::find(activity.what.begin(), activity.what.end(), "connect") != activity.what.end();
  if (!activity.what.empty()) report_->steps.push_back(std::move(activity));
  currentStep_.reset();
  return connected;
}

// Finds the last mark at or before the entry. With step 0 marked at 10 and step 1 at 25, entry 24
// belongs to step 0, entry 25 to step 1 and entry 5 to none. If two marks share an index the later
// one wins, as the earlier step made no calls.
std::optional<unsigned> BootMachine::StepAt(size_t traceIndex) const {
  std::optional<unsigned> step;
  for (const auto &m : stepMarks_) {
    if (m.traceIndex > traceIndex) break;
    step = m.step;
  }
  return step;
}

void BootMachine::CaptureOptions(BootReport &report) {
  report.optionsCaptured = true;
  // Cleared so that another capture replaces the list instead of adding to it.
  report.options.clear();
  for (const auto &v : platform_.Variables().All()) {
    if (!(v.guid == EFI_GLOBAL_VARIABLE)) continue;
    if (auto n = BootOptionNumber(v.name)) report.options.push_back(DecodeBootOption(*n, v.data));
  }
  std::sort(report.options.begin(), report.options.end(),
            [](const auto &a, const auto &b) { return a.number < b.number; });
  // An absent BootOrder stays nullopt, which differs from a present but empty one.
  report.bootOrder.reset();
  if (const auto *order = platform_.Variables().Find(u"BootOrder", EFI_GLOBAL_VARIABLE)) {
    std::vector<uint16_t> numbers;
    // Reads little-endian pairs, so 03 00 01 00 gives 3, 1. An odd last byte is ignored.
    for (size_t i = 0; i + 1 < order->data.size(); i += 2)
      numbers.push_back(static_cast<uint16_t>(order->data[i] | (order->data[i + 1] << 8)));
    report.bootOrder = numbers;
  }
}

// Runs one boot and returns its report. The step state is reset first, so the same machine can
// boot again. report_ points at the local report and is cleared before returning, because the
// hooks write through it.
BootReport BootMachine::Boot(bool withTrace) {
  BootReport report;
  report.number = platform_.BootNumber();
  report.bootMode = scenario_.bootMode;
  report.bootModeName = BootModeName(scenario_.bootMode);
  report_ = &report;
  stepsCalled_ = 0;
  currentStep_.reset();
  stepMarks_.clear();
  writeMarks_.clear();

  bool *called = &report.bdsEntryCalled;
  g_machine = this;
  sim::BootEnd end = platform_.RunBoot([this, called] {
    // The starting points are taken inside the run, so what RunBoot does before calling this is
    // left out of the report.
    traceStart_ = platform_.Trace().size();
    securityStart_ = platform_.Images().SecurityCalls().size();
    bootVariables_ = platform_.Variables().All();
    writeMarks_.clear();
    loads_.clear();
    EFI_BOOT_SERVICES *services = platform_.BootServices();
    // If the table still holds the thunk from an earlier boot, the saved pointer is kept. Saving
    // the thunk as the original would make it call itself without end.
    if (services->LoadImage != LoadImageThunk) platformLoadImage_ = services->LoadImage;
    services->LoadImage = LoadImageThunk;
    // The hook must be installed before the drivers are dispatched, so that they can find it.
    platform_.AddHandle({{BdsStepHookProtocolGuid, &hook_.protocol}});
    sim::scenario::DispatchDrivers(scenario_, platform_);
    // As the DXE core does once the dispatcher has nothing left to start.
    void *bds = nullptr;
    EFI_BOOT_SERVICES *bs = platform_.BootServices();
    if (!EFI_ERROR(bs->LocateProtocol(&EFI_BDS_ARCH_PROTOCOL_GUID, nullptr, &bds)) && bds != nullptr) {
      *called = true;
      // Entry need not come back when a loader takes over or the system resets, so the flag above
      // is set before the call.
      auto *arch = static_cast<EFI_BDS_ARCH_PROTOCOL *>(bds);
      arch->Entry(arch);
    }
  });
  // No further hook call closes the last step. This must come while report_ is still set and
  // before Finish completes the report.
  CloseStep();
  Finish(report, end, withTrace);
  g_machine = nullptr;
  report_ = nullptr;
  return report;
}

void BootMachine::Finish(BootReport &report, const sim::BootEnd &end, bool withTrace) {
  auto &vars = platform_.Variables();
  const auto &after = vars.All();
  // Variables are compared by their state before and after the boot. One that was changed and then
  // restored is not listed here, though its writes still appear in the trace.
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
  // For a deleted variable the size and attributes are those it had before the boot.
  for (const auto &v : bootVariables_)
    if (FindIn(after, v) == nullptr)
      report.variables.push_back(
          {VariableChange::Kind::Deleted, Utf8(v.name), NamespaceName(v.guid), v.attributes, v.data.size()});

  const auto &trace = platform_.Trace();
  for (const auto &load : loads_) report.images.push_back(load.report);

  switch (end.kind) {
    case sim::BootEnd::Kind::LoaderTookOver: {
      report.end.kind = "os_loader";
      report.end.image = end.loaderPath;
      // A recorded load with the same handle supplies the path in UEFI text form; without one the
      // platform's loaderPath stays.
      for (const auto &load : loads_)
        if (load.image != nullptr && load.image == end.loaderImage) report.end.image = load.report.path;
      report.end.exitBootServices = end.exitBootServices;
      // BootCurrent is used only if it is exactly two bytes. Its number is formatted back into a
      // name, so 10 looks up "Boot000A", and the description is empty if that data is malformed.
      if (const auto *current = vars.Find(u"BootCurrent", EFI_GLOBAL_VARIABLE); current && current->data.size() == 2) {
        uint16_t n = static_cast<uint16_t>(current->data[0] | (current->data[1] << 8));
        report.end.option = n;
        if (const auto *option = vars.Find(sim::dp::Ucs2(fmt::format("Boot{:04X}", n)), EFI_GLOBAL_VARIABLE))
          report.end.optionDescription = DecodeBootOption(n, option->data).description;
      }
      report.exitStatus = ExitLoaderTookOver;
      break;
    }
    case sim::BootEnd::Kind::Reset:
      report.end.kind = "reset";
      report.end.resetType = ResetTypeName(end.resetType);
      report.exitStatus = ExitResetOrHalt;
      break;
    case sim::BootEnd::Kind::Halt:
      report.end.kind = "halt";
      report.end.haltReason = end.haltReason;
      report.exitStatus = ExitResetOrHalt;
      break;
    default:
      // Covers a BDS that returned as well as a boot in which BDS was never entered;
      // bdsEntryCalled tells them apart.
      report.end.kind = "returned";
      report.exitStatus = ExitNothingBooted;
      break;
  }
  if (!report.optionsCaptured && report.bdsEntryCalled && stepsCalled_ > 76) CaptureOptions(report);

  if (withTrace) {
    const auto &writes = vars.Writes();
    // Variable writes come from a separate list and are merged into the trace by their marks. This
    // index moves forward across calls of the lambda, so a write is emitted once.
    size_t w = 0;
    auto emitWritesUpTo = [&](size_t traceIndex) {
      // A mark holds the index of the next trace entry, so a write marked 12 happened after entry
      // 11 and is emitted before entry 12.
      for (; w < writeMarks_.size() && w < writes.size() && writeMarks_[w].traceIndex <= traceIndex; ++w) {
        const auto &write = writes[w];
        std::string detail = write.deleted
                                 ? fmt::format("{} ({}) delete", Utf8(write.name), NamespaceName(write.guid))
                                 : fmt::format("{} ({}) attributes 0x{:X}, {} bytes", Utf8(write.name),
                                               NamespaceName(write.guid), write.attributes, write.data.size());
        report.trace.push_back({writeMarks_[w].step, "SetVariable", detail, StatusName(write.status)});
      }
    };
    for (size_t i = std::min(traceStart_, trace.size()); i < trace.size(); ++i) {
      emitWritesUpTo(i);
      if (!Traced(trace[i].service)) continue;
      std::string detail = trace[i].detail;
      // The recorded load has the path in UEFI text form, which replaces the trace's own detail.
      // The name check guards against an index that belongs to another call.
      for (const auto &load : loads_)
        if (load.traceIndex == i && trace[i].service == "LoadImage") detail = load.report.path;
      report.trace.push_back({StepAt(i), trace[i].service, detail, StatusName(trace[i].status)});
    }
    // Flushes the writes made after the last trace entry, which the loop has no entry to place
    // before.
    emitWritesUpTo(SIZE_MAX);
  }
}

}  // namespace bootsim
