/*
 * Holds one simulated machine together: it owns the services, builds them anew for each boot, runs
 * boot code on a fiber and records how the boot ended. A single global pointer names the active
 * platform, through which firmware-facing code finds its services. Resets, halts, watchdog expiry
 * and the hand-over to a loader all pass through EndBoot, which leaves the fiber so that RunBoot
 * can finish. Reboot then drops the per-boot state and starts it again, while variables, PCD
 * tokens, HOBs and the registered setups carry over.
 */
#include "sim/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <openssl/sha.h>

#include "hw/host/registry.h"
#include "sim/image/pe_builder.h"
#include "sim/runtime/nvram_file.h"
#include "sim/core/boot_services_table.h"
#include "sim/core/debug_channels.h"
#include "sim/core/driver_connect.h"
#include "sim/core/dxe_services_table.h"
#include "sim/core/image_service.h"
#include "sim/core/pcd_service.h"
#include "sim/core/status_code_service.h"

namespace sim {

namespace {
// Set by the constructor and cleared at the end of the destructor, so at most one platform exists
// at a time.
Platform *g_current = nullptr;
// Deep enough for a whole boot flow built with sanitizers; pages are only
// committed when touched.
constexpr size_t kBootStackSize = 16u << 20;
}  // namespace

// The texts end up in the trace through EndBoot. The final return covers a value that matches no
// enumerator.
const char *BootEndKindName(BootEnd::Kind kind) {
  switch (kind) {
    case BootEnd::Kind::NotRun:
      return "not run";
    case BootEnd::Kind::Returned:
      return "returned";
    case BootEnd::Kind::Reset:
      return "reset";
    case BootEnd::Kind::LoaderTookOver:
      return "loader took over";
    case BootEnd::Kind::Halt:
      return "halt";
    case BootEnd::Kind::LegacyBoot:
      return "legacy boot";
  }
  return "?";
}

Platform &Platform::Current() {
  if (!g_current) {
    std::fprintf(stderr, "sim: firmware called a service with no sim::Platform active\n");
    std::abort();
  }
  return *g_current;
}

Platform *Platform::CurrentOrNull() { return g_current; }

// Order matters here: the runtime services must exist before StartBootState, which takes their
// table, and the trace hub needs the debug channels it is given.
Platform::Platform() : defaultVendor_(u"Simulated Platform") {
  if (g_current) {
    std::fprintf(stderr, "sim: a second sim::Platform while one is active\n");
    std::abort();
  }
  g_current = this;
  hw::host::Registry::Instance().Reset();
  runtime_ = std::make_unique<RuntimeServices>(variables_, clock_);
  runtime_->SetResetHandler([this](EFI_RESET_TYPE type, EFI_STATUS status, std::span<const uint8_t> data) {
    ResetFromRuntime(type, status, data);
  });
  runtime_->MakeCurrent();
  debug_ = std::make_unique<DebugChannels>();
  traceHub_ = std::make_unique<TraceHub>(*debug_);
  hw::host::Registry::Instance().SetPauseHandler([this] { CpuPaused(); });
  hw::host::Registry::Instance().SetWriteObserver(
      [this](hw::host::AccessKind kind, uint64_t address, unsigned width, uint64_t value) {
        // Other kinds of access are dropped, so PortWritten reports I/O port writes alone. Port
        // numbers fit 16 bits, hence the cast.
        if (kind != hw::host::AccessKind::IoWrite) return;
        const PortWriteEvent write{static_cast<uint16_t>(address), width, value};
        Notify([&](Observer &o, const EventContext &at) { o.PortWritten(write, at); });
      });
  variables_.SetWriteObserver([this](const VariableWrite &write) {
    Notify([&](Observer &o, const EventContext &at) { o.VariableWritten(write, at); });
  });
  StartBootState();
}

Platform::~Platform() {
  // These handlers capture this and live in a process-wide registry, so they are removed before
  // anything they use is torn down.
  hw::host::Registry::Instance().SetPauseHandler(nullptr);
  hw::host::Registry::Instance().SetWriteObserver(nullptr);
  DropBootState();
  // The hub was built on a reference to the debug channels, so it goes first.
  traceHub_.reset();
  debug_.reset();
  runtime_.reset();
  g_current = nullptr;
}

void Platform::StartBootState() {
  memory_ = std::make_unique<MemoryService>(*this);
  events_ = std::make_unique<EventService>(*this);
  protocols_ = std::make_unique<ProtocolDatabase>(*this);
  drivers_ = std::make_unique<DriverService>(*this);
  images_ = std::make_unique<ImageService>(*this);
  dxe_ = std::make_unique<DxeServicesTable>(*this);
  statusCode_ = std::make_unique<StatusCodeService>(*this);
  hii_ = std::make_unique<HiiService>(*this);
  // Created on the first boot only. Tokens defined by the host, values written by firmware and the
  // log of sets therefore survive a reboot, and Install below publishes the same tables in the new
  // database.
  if (!pcd_) pcd_ = std::make_unique<PcdService>(*this);
  bootServicesExited_ = false;
  watchdogSeconds_ = 0;
  watchdogDeadline_ = 0;

  FillBootServices(bootServices_);
  systemTable_ = {};
  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable_.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  systemTable_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  systemTable_.FirmwareVendor = defaultVendor_.data();
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = runtime_->Table();
  // The checksum covers the table header, so it is computed after the fields are filled; later
  // configuration tables trigger it again.
  UpdateSystemTableCrc();

  coreImage_ = images_->CreateImage(u"DxeCore", 11, ImageBehaviour::ReturnStatus(EFI_SUCCESS), nullptr);
  statusCode_->Install();
  pcd_->Install();
  hii_->Install();
  InstallConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, dxe_->Table());
  if (hobs_) InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobs_->Data());
  // Clearing here removes what the set-up above recorded, so the trace starts with the registered
  // setups. These run last, in the order they were added, and find a complete platform.
  trace_.clear();
  for (auto &setup : everyBoot_) setup(*this);
}

// Ends everything that belongs to one boot. Running images are abandoned while the services still
// exist, and the kept buffers go after the protocol database whose interfaces may point into them.
// Pointers from Keep and references from AddFirmwareVolume end here.
void Platform::DropBootState() {
  if (images_) images_->AbandonRunning();
  images_.reset();
  drivers_.reset();
  volumes_.clear();
  protocols_.reset();
  events_.reset();
  statusCode_.reset();
  hii_.reset();
  dxe_.reset();
  memory_.reset();
  configTables_.clear();
  volumes_.clear();
  kept_.clear();
  coreImage_ = nullptr;
}

// Must follow each change to configTables_, because growing the vector can move its storage and
// leave the system table with an old address. The checksum comes last, once count and pointer are
// final.
void Platform::UpdateSystemTableCrc() {
  systemTable_.NumberOfTableEntries = configTables_.size();
  systemTable_.ConfigurationTable = configTables_.empty() ? nullptr : configTables_.data();
  UpdateTableCrc(&systemTable_.Hdr);
}

EFI_DXE_SERVICES *Platform::DxeServices() { return dxe_->Table(); }

// Runs the setup at once for the current boot and keeps it for later ones, so a caller need not
// apply it by hand first.
void Platform::OnEveryBoot(std::function<void(Platform &)> setup) {
  setup(*this);
  everyBoot_.push_back(std::move(setup));
}

// The list is moved into the member before its address is published, since the configuration table
// holds a pointer and not a copy.
void Platform::SetHobList(HobList hobs) {
  hobs_ = std::move(hobs);
  InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobs_->Data());
}

// ---------------------------------------------------------------- boots

BootEnd Platform::RunBoot(std::function<void()> body) {
  // One boot at a time: a nested call is reported and gets a default BootEnd, without touching the
  // boot in progress.
  if (bootFiber_) {
    ReportMisuse("RunBoot inside a running boot");
    return {};
  }
  pendingEnd_ = {};
  variables_.PublishSecureBootModes();
  // Enter comes back in two ways: the body returns and is marked Returned, or EndBoot has stored
  // its own result and left the fiber. Capturing body by reference works because the fiber does
  // not outlive this call.
  Fiber fiber(
      [this, &body] {
        body();
        pendingEnd_ = {};
        pendingEnd_.kind = BootEnd::Kind::Returned;
      },
      kBootStackSize);
  bootFiber_ = &fiber;
  fiber.Enter();
  bootFiber_ = nullptr;
  images_->AbandonRunning();
  lastEnd_ = pendingEnd_;
  bootEnds_.push_back(lastEnd_);
  // Variables are saved after each run however it ended, and a failure is kept in nvramSaveError_
  // without changing the boot result.
  if (nvramFile_) nvramSaveError_ = nvramFile_->Save(variables_.NonVolatile());
  return lastEnd_;
}

void Platform::EndBoot(BootEnd end) {
  Record("EndBoot", BootEndKindName(end.kind), EFI_SUCCESS);
  // With no fiber there is nothing to leave, so the end is logged and control returns to the
  // caller, which must cope with that. Inside a boot the logging is left to RunBoot, so the end is
  // not entered twice.
  if (!bootFiber_) {
    lastEnd_ = end;
    bootEnds_.push_back(end);
    return;
  }
  pendingEnd_ = std::move(end);
  bootFiber_->Leave();
}

void Platform::Halt(EFI_STATUS status, std::string reason) {
  BootEnd end;
  end.kind = BootEnd::Kind::Halt;
  end.haltStatus = status;
  end.haltReason = std::move(reason);
  // Searches backwards for the most recent error code that firmware reported. The mask drops the
  // other bits of the type; if no error was reported, haltErrorCode keeps its default.
  for (auto it = statusCode_->Records().rbegin(); it != statusCode_->Records().rend(); ++it)
    if ((it->type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE) {
      end.haltErrorCode = it->value;
      break;
    }
  EndBoot(std::move(end));
}

void Platform::ResetFromRuntime(EFI_RESET_TYPE type, EFI_STATUS status, std::span<const uint8_t> data) {
  BootEnd end;
  end.kind = BootEnd::Kind::Reset;
  end.resetType = type;
  end.resetStatus = status;
  // The bytes are copied because the span refers to the caller's memory. Observers and trace are
  // served before EndBoot, which does not come back during a running boot.
  end.resetData.assign(data.begin(), data.end());
  const ResetEvent reset{type, status};
  Notify([&](Observer &o, const EventContext &at) { o.ResetRequested(reset, at); });
  Record("ResetSystem", fmt::format("type {}", static_cast<unsigned>(type)), status);
  EndBoot(std::move(end));
}

void Platform::Reboot() {
  // Refused on the boot fiber, because the services about to be destroyed are those the running
  // code stands on.
  if (bootFiber_) {
    ReportMisuse("Reboot from inside a boot");
    return;
  }
  DropBootState();
  variables_.StartNewBoot();
  // Raising the high half while the low half restarts keeps counts growing across boots. If the
  // high half was 5, the first count after the reboot is 0x600000001.
  ++runtime_->HighMonotonicCount();
  ++bootNumber_;
  monotonic_ = 0;
  StartBootState();
}

// Returns an empty string on success and the error text otherwise. An existing file replaces the
// current non-volatile variables; a new one leaves them as they are. After a failed open, the file
// used before stays in use.
std::string Platform::UseNvramFile(std::filesystem::path path) {
  std::string error;
  auto file = NvramFile::Open(path, variables_.Limits(), variables_.NonVolatile(), &error);
  if (!file) return error;
  if (file->Existed()) variables_.ReplaceNonVolatile(file->TakeLoaded());
  nvramFile_ = std::move(file);
  return {};
}

// ---------------------------------------------------------------- fixture

void *Platform::Keep(std::vector<uint8_t> bytes) {
  // Each buffer sits behind its own pointer, so addresses already given out stay valid when kept_
  // grows.
  kept_.push_back(std::make_unique<std::vector<uint8_t>>(std::move(bytes)));
  return kept_.back()->data();
}

EFI_HANDLE Platform::AddHandle(const dp::Bytes &devicePath,
                               std::initializer_list<std::pair<EFI_GUID, void *>> protocols) {
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  // Slot 0 is for the device path GUID, hence the extra element: two protocols need three GUIDs,
  // 48 bytes. Keeping them in platform memory gives the pairs stable addresses.
  auto *guids = static_cast<EFI_GUID *>(Keep(std::vector<uint8_t>((protocols.size() + 1) * sizeof(EFI_GUID))));
  guids[0] = EFI_DEVICE_PATH_PROTOCOL_GUID;
  pairs.emplace_back(&guids[0], KeepPath(devicePath));
  size_t i = 1;
  for (auto &[g, iface] : protocols) {
    guids[i] = g;
    pairs.emplace_back(&guids[i], iface);
    ++i;
  }
  EFI_HANDLE h = nullptr;
  EFI_STATUS s = protocols_->InstallMultiple(&h, pairs);
  // One cause is a device path that another handle already carries, which InstallMultiple refuses.
  // Nothing stays installed then.
  if (EFI_ERROR(s)) {
    ReportMisuse(fmt::format("AddHandle({}) failed: 0x{:X}", dp::ToText(dp::AsPath(devicePath)), s));
    return nullptr;
  }
  return h;
}

FirmwareVolume &Platform::AddFirmwareVolume(const FvSpec &spec) {
  // The volume's buffers come from the simulated pool, so they appear in the same memory service
  // that firmware uses. A null result tells the volume that the allocation failed.
  auto fv = FirmwareVolume::Create(spec, [this](size_t n) -> void * {
    void *b = nullptr;
    return EFI_ERROR(memory_->AllocatePool(EfiBootServicesData, n, &b)) ? nullptr : b;
  });
  fv->Install([this](const std::vector<ProtocolBinding> &bindings) -> EFI_HANDLE {
    std::vector<std::pair<const EFI_GUID *, void *>> pairs;
    for (auto &b : bindings) pairs.emplace_back(b.guid, b.interface);
    EFI_HANDLE h = nullptr;
    if (EFI_ERROR(protocols_->InstallMultiple(&h, pairs))) ReportMisuse("firmware volume install failed");
    return h;
  });
  volumes_.push_back(std::move(fv));
  return *volumes_.back();
}

// Installs one protocol at a time with no rollback: a failure is reported and the rest still go
// on. An empty list gives a null handle.
EFI_HANDLE Platform::AddHandle(std::initializer_list<std::pair<EFI_GUID, void *>> protocols) {
  EFI_HANDLE h = nullptr;
  for (auto &[g, iface] : protocols) {
    EFI_STATUS s = protocols_->Install(&h, &g, EFI_NATIVE_INTERFACE, iface);
    if (EFI_ERROR(s)) ReportMisuse(fmt::format("AddHandle: install of {} failed", dp::GuidText(g)));
  }
  return h;
}

namespace {
// The volume the host's driver images appear to come from.
constexpr EFI_GUID kHostDriverVolume = MakeGuid("5E1F3D0A-7C2B-4E8D-9A61-3B0C2F4D8E17");

EFI_GUID FileNameFor(std::u16string_view name) {
  // Stable per name, so a test can find the image by its FvFile node.
  uint8_t digest[32];
  std::string utf8 = dp::Utf8(std::u16string(name).c_str());
  SHA256(reinterpret_cast<const uint8_t *>(utf8.data()), utf8.size(), digest);
  EFI_GUID g;
  std::memcpy(&g, digest, sizeof g);
  // Sets the version and variant fields of a random-style GUID over the digest bits. A Data3 of
  // 0xABCD becomes 0x4BCD, and a first Data4 byte of 0xFF becomes 0xBF.
  g.Data3 = static_cast<UINT16>((g.Data3 & 0x0FFF) | 0x4000);
  g.Data4[0] = static_cast<UINT8>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}
}  // namespace

EFI_STATUS Platform::LoadDriver(EFI_IMAGE_ENTRY_POINT entry, std::u16string_view name, uint16_t subsystem,
                                EFI_HANDLE *image, std::span<const uint8_t> packageList) {
  // A real image file whose bytes identify it in the behaviour registry.
  std::string utf8 = dp::Utf8(std::u16string(name).c_str());
  std::vector<uint8_t> text(utf8.begin(), utf8.end());
  // The padding also keeps the section from being empty when the name is.
  text.resize(text.size() + 16, 0xC3);
  auto file =
      PeBuilder()
          .Subsystem(subsystem)
          .AddSection(".text", text, EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ)
          .Build();
  // Behaviour and package list are looked up by the file's bytes, so both are registered before
  // LoadImage sees the file.
  images_->SetBehaviour(file, ImageBehaviour::Entry(entry));
  if (!packageList.empty()) images_->SetPackageList(file, packageList);
  dp::Bytes path = dp::Path({dp::FvVolume(kHostDriverVolume), dp::FvFile(FileNameFor(name))});
  EFI_HANDLE h = nullptr;
  EFI_STATUS s = images_->LoadImage(FALSE, coreImage_, KeepPath(path), file.data(), file.size(), &h);
  if (image) *image = h;
  return s;
}

EFI_STATUS Platform::StartDriver(EFI_IMAGE_ENTRY_POINT entry, std::u16string_view name, uint16_t subsystem,
                                 EFI_HANDLE *image, std::span<const uint8_t> packageList) {
  EFI_HANDLE h = nullptr;
  EFI_STATUS s = LoadDriver(entry, name, subsystem, &h, packageList);
  // Stored before the start, so the entry point can already find its own handle there. It is
  // written after a failed load as well.
  if (image) *image = h;
  if (EFI_ERROR(s)) return s;
  return images_->StartImage(h, nullptr, nullptr);
}

EFI_HANDLE Platform::CreateDriverImage(std::u16string_view name, uint16_t subsystem) {
  return images_->CreateImage(name, subsystem, ImageBehaviour::ReturnStatus(EFI_SUCCESS), coreImage_);
}

std::vector<EFI_GUID> Platform::SignalledGroups() const {
  std::vector<EFI_GUID> out;
  // Signals of events outside any group are skipped. Order is kept, and a group signalled twice
  // appears twice.
  for (auto &s : events_->Signals())
    if (s.group) out.push_back(*s.group);
  return out;
}

// A null table means removal. For a known GUID it erases the entry and for an unknown one it gives
// EFI_NOT_FOUND; a non-null table replaces or adds. The system table is refreshed before the group
// is signalled, so listeners see the new state.
EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID *guid, void *table) {
  if (!guid) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(configTables_.begin(), configTables_.end(),
                         [guid](const EFI_CONFIGURATION_TABLE &t) { return t.VendorGuid == *guid; });
  if (it != configTables_.end()) {
    if (table)
      it->VendorTable = table;
    else
      configTables_.erase(it);
  } else {
    if (!table) return EFI_NOT_FOUND;
    configTables_.push_back({*guid, table});
  }
  UpdateSystemTableCrc();
  // Whoever waits for this table is told through the event group of its GUID.
  if (events_ && !events_->EventsInGroup(*guid).empty()) events_->SignalGroup(*guid);
  return EFI_SUCCESS;
}

void *Platform::FindConfigurationTable(const EFI_GUID &guid) const {
  for (auto &t : configTables_)
    if (t.VendorGuid == guid) return t.VendorTable;
  return nullptr;
}

void Platform::Record(std::string service, std::string detail, EFI_STATUS status) {
  trace_.push_back({std::move(service), std::move(detail), status});
  if (observers_.Empty()) return;
  const TraceEntry &entry = trace_.back();
  // The index passed on is that of the entry just added, so observers can place the event in the
  // trace.
  observers_.Each(trace_.size() - 1, [&](Observer &o, const EventContext &at) { o.ServiceCalled(entry, at); });
}

std::string Platform::TraceText() const {
  std::string out;
  for (auto &t : trace_) out += fmt::format("{}({}) = 0x{:X}\n", t.service, t.detail, t.status);
  return out;
}

void Platform::ReportMisuse(std::string what) {
  // what is copied for the trace before it is moved into misuses_. The trace is cleared at the
  // next boot, while misuses_ is not.
  Record("misuse", what, EFI_SUCCESS);
  misuses_.push_back(std::move(what));
}

// ---------------------------------------------------------------- services

EFI_STATUS Platform::ExitBootServices(EFI_HANDLE image, UINTN mapKey) {
  if (bootServicesExited_) return EFI_INVALID_PARAMETER;
  // The caller must hold the key of the current memory map. This is tested before the group is
  // signalled, so a refused call has no side effects beyond the trace.
  if (mapKey != memory_->MapKey()) {
    Record("ExitBootServices", "stale map key", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // The group is signalled while the exited flag is still clear and variables are still in boot
  // mode, so its handlers run as boot-time code.
  events_->SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  bootServicesExited_ = true;
  variables_.EnterRuntime();
  Record("ExitBootServices", "", EFI_SUCCESS);
  BootEnd end;
  end.kind = BootEnd::Kind::LoaderTookOver;
  end.exitBootServices = true;
  end.loaderImage = image;
  if (auto *r = images_->RecordOf(image)) end.loaderPath = r->path;
  EndBoot(std::move(end));
  // Reached only outside RunBoot; during a boot EndBoot has already left the fiber.
  return EFI_SUCCESS;
}

EFI_STATUS Platform::GetNextMonotonicCount(UINT64 *count) {
  // The result joins the high half, shifted by 32, with the incremented low half: with 2 and a
  // counter at 4 it is 0x200000005.
  if (!count) return EFI_INVALID_PARAMETER;
  *count = (static_cast<uint64_t>(runtime_->HighMonotonicCount()) << 32) | (++monotonic_ & 0xFFFFFFFFu);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN dataSize, CHAR16 *data) {
  (void)dataSize;
  (void)data;
  // Codes up to 0xFFFF belong to the firmware itself.
  if (code <= 0xFFFF && timeout != 0) return EFI_INVALID_PARAMETER;
  watchdogSeconds_ = timeout;
  // The clock counts 100 ns units, 10,000,000 to the second, so 300 s puts the deadline
  // 3,000,000,000 units ahead. A deadline of 0 means the watchdog is off.
  watchdogDeadline_ = timeout ? events_->Now() + static_cast<uint64_t>(timeout) * 10000000ull : 0;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Stall(UINTN microseconds) {
  // Observers are told before time moves, since advancing the clock can run timers or end the
  // boot. One microsecond is 10 clock units.
  Notify([&](Observer &o, const EventContext &at) { o.Stalled(microseconds, at); });
  events_->AdvanceClock(static_cast<uint64_t>(microseconds) * 10);
  return EFI_SUCCESS;
}

void Platform::ClockAdvanced(uint64_t now) {
  if (!watchdogDeadline_ || now < watchdogDeadline_) return;
  // Disarmed first, so one expiry ends the boot once even when EndBoot returns.
  watchdogDeadline_ = 0;
  Record("watchdog", fmt::format("expired after {} s", watchdogSeconds_), EFI_TIMEOUT);
  BootEnd end;
  end.kind = BootEnd::Kind::Reset;
  end.resetType = EfiResetCold;
  end.resetStatus = EFI_TIMEOUT;
  EndBoot(std::move(end));
}

void Platform::CpuPaused() {
  // Only a hardware access counts as progress: a loop whose only way out is
  // a timer gets the timer (time passes, then jumps to it), but a loop that
  // nothing can end halts even while timers keep firing.
  auto &registry = hw::host::Registry::Instance();
  if (registry.AccessCount() != spinAccessMark_) {
    spins_ = 0;
    spinIdle_ = 0;
    spinAccessMark_ = registry.AccessCount();
  }
  events_->AdvanceClock(1);
  // spins_ counts pauses since the last hardware access and decides the halt; spinIdle_ restarts
  // after each jump and only decides when to skip ahead.
  ++spins_;
  if (++spinIdle_ >= kSpinSkipAhead) {
    spinIdle_ = 0;
    // With the clock at 1200 and a timer due at 5000 it advances by 3800. An overdue timer gets a
    // single unit, which avoids a negative difference.
    if (auto due = events_->NextTimerDue()) events_->AdvanceClock(*due > events_->Now() ? *due - events_->Now() : 1);
  }
  if (spins_ < kSpinLimit) return;
  // Reset before Halt, which does not return during a running boot.
  spins_ = 0;
  Halt(EFI_ABORTED, "processor spinning in a pause loop that nothing can end");
}

std::vector<uint8_t> Bytes8(uint8_t v) { return {v}; }
// Low byte first whatever the host's byte order: 0x1234 gives 34 12.
std::vector<uint8_t> Bytes16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> Bytes32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

}  // namespace sim
