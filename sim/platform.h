// The simulated DXE platform: one simulated machine per Platform instance,
// with its system table, boot services, runtime services (variables, clock,
// reset), DXE services and the core protocols (status code, PCD and PI PCD,
// HII database and string). Driver code runs against it unchanged; tests
// build the machine in a few lines and inspect what the firmware did.
//
//   #include "sim/platform.h"
//
//   sim::Platform p;          // becomes Platform::Current(); create it before any device model
//   p.Variables().Preload(u"Timeout", EFI_GLOBAL_VARIABLE, 0x7, sim::Bytes16(5));
//   p.Pcd().SetBool(583, true);                       // dynamic PCD tokens
//   p.SetHobList(sim::HobBuilder(BOOT_WITH_FULL_CONFIGURATION).GuidHob(g, data).Build());
//   auto disk = p.AddHandle(sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x17, 0)}),
//                           {{EFI_BLOCK_IO_PROTOCOL_GUID, &blockIo}});
//
//   // Run driver code as the DXE core would: on a boot context of its own, so
//   // a ResetSystem, an OS loader taking over or a dead loop ends the boot
//   // from any depth, without unwinding the frames it leaves.
//   sim::BootEnd end = p.RunBoot([&] {
//     // As the dispatcher would: a real PE image, security protocols asked,
//     // the entry point run by StartImage.
//     EXPECT_EQ(p.StartDriver(ImageAuthEntryPoint, u"imageauth"), EFI_SUCCESS);
//     // Or, without a PE file behind it, a bare loaded-image handle:
//     EFI_HANDLE image = p.CreateDriverImage(u"bootselect");
//     BootSelectEntryPoint(image, p.SystemTable());
//   });
//   EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned);   // or Reset, LoaderTookOver, Halt, LegacyBoot
//
//   // Inspect: variables written (with attributes), events signalled, images
//   // loaded and started, status codes, the service trace.
//   for (auto &w : p.Variables().Writes()) ...;      // name, guid, attributes, data, status
//   p.SignalledGroups()                              // event group GUIDs, in order
//   p.Images().Records(), p.Images().SecurityCalls() // loads, starts, exits; security answers
//   p.StatusCode().Records()                         // every ReportStatusCode
//   p.Debug().PostCodes(), p.Debug().TextOf("trace-hub")
//   p.Trace()                                        // {service, detail, status}
//   p.Misuses()                                      // API misuse the sim caught (expect empty)
//
//   // A second boot of the same machine: non-volatile variables kept, every
//   // handle, event, allocation and volatile variable gone. Devices a test
//   // adds with OnEveryBoot(...) are rebuilt at each boot.
//   p.Reboot();
//   end = p.RunBoot([&] { ... });
//
// Driver images can also be real PE files (sim/image/pe_builder.h) whose
// behaviour on StartImage the host chooses (Images().SetBehaviour); an image
// the host knows nothing about behaves as an OS loader that takes over.
// Drivers queued with Dxe().QueueDriver(path) are loaded and started by the
// DXE services' Dispatch.
//
// Things the simulator is strict about, as real firmware is: fresh pool and
// pages are filled with 0xAF, not zero; memory descriptors are larger than
// EFI_MEMORY_DESCRIPTOR; a watchdog left armed resets the machine when the
// virtual clock passes it; a pause loop that touches nothing halts the boot.
// Host code that ends a boot from inside (EndBoot, an OS loader) leaves its
// frames behind: keep no heap-owning locals there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/debug_channels.h"
#include "sim/core/device_path_util.h"
#include "sim/core/driver_connect.h"
#include "sim/core/dxe_services_table.h"
#include "sim/core/events.h"
#include "sim/core/fiber.h"
#include "sim/core/hii_service.h"
#include "sim/core/image_service.h"
#include "sim/core/memory.h"
#include "sim/core/observer.h"
#include "sim/core/pcd_service.h"
#include "sim/core/protocol_db.h"
#include "sim/core/status_code_service.h"
#include "sim/core/trace_hub.h"
#include "sim/fv/firmware_volume.h"
#include "sim/hob/hob_builder.h"
#include "sim/runtime/clock.h"
#include "sim/runtime/runtime_services.h"
#include "sim/runtime/variable_store.h"
#include "uefi/uefi.h"

namespace sim {

// How a simulated boot ended.
struct BootEnd {
  enum class Kind {
    NotRun,          // no boot has run yet
    Returned,        // the boot body (e.g. BdsEntry) returned
    Reset,           // ResetSystem
    LoaderTookOver,  // an OS loader took over (ExitBootServices or an image that never returns)
    Halt,            // the platform stopped (dead loop, nothing left to wait for, fatal misuse)
    LegacyBoot,      // the legacy BIOS booted a BBS entry
  };
  Kind kind = Kind::NotRun;
  // Reset.
  EFI_RESET_TYPE resetType = EfiResetCold;
  EFI_STATUS resetStatus = EFI_SUCCESS;
  std::vector<uint8_t> resetData;
  // LoaderTookOver.
  EFI_HANDLE loaderImage = nullptr;
  std::string loaderPath;  // device path text of the loader's file
  bool exitBootServices = false;
  // LegacyBoot: the BBS entry booted and its description.
  uint16_t bbsIndex = 0;
  std::string bbsDescription;
  // Halt.
  EFI_STATUS haltStatus = EFI_SUCCESS;
  std::string haltReason;
  // The last error status code reported before the halt (0 when none), as
  // firmware reports one before it stops.
  UINT32 haltErrorCode = 0;
};

const char *BootEndKindName(BootEnd::Kind kind);

struct TraceEntry {
  std::string service;  // "LoadImage", "InstallProtocolInterface", ...
  std::string detail;   // arguments in readable form
  EFI_STATUS status;
};

class NvramFile;

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The active platform, for the EFIAPI entries of the tables.
  static Platform &Current();
  static Platform *CurrentOrNull();

  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServicesTable() { return runtime_->Table(); }
  EFI_DXE_SERVICES *DxeServices();
  // The DXE core's own image handle (agent of HandleProtocol opens, parent of
  // images loaded by the dispatcher).
  EFI_HANDLE CoreImageHandle() const { return coreImage_; }

  // ---- service areas
  EventService &Events() { return *events_; }
  ProtocolDatabase &Protocols() { return *protocols_; }
  MemoryService &Memory() { return *memory_; }
  DriverService &Drivers() { return *drivers_; }
  ImageService &Images() { return *images_; }
  DxeServicesTable &Dxe() { return *dxe_; }
  StatusCodeService &StatusCode() { return *statusCode_; }
  PcdService &Pcd() { return *pcd_; }
  DebugChannels &Debug() { return *debug_; }
  HiiService &Hii() { return *hii_; }
  TraceHub &TraceHubModel() { return *traceHub_; }
  VariableStore &Variables() { return variables_; }
  Clock &TimeOfDay() { return clock_; }
  RuntimeServices &Runtime() { return *runtime_; }

  // ---- boots
  // Runs `body` as one boot on an execution context of its own and reports
  // how it ended. Code inside may end the boot at any depth.
  BootEnd RunBoot(std::function<void()> body);
  bool InBoot() const { return bootFiber_ != nullptr; }
  // Ends the running boot at once; never returns. Outside a boot the end is
  // recorded and the call returns (there is nothing to leave); note that the
  // runtime services abort the process when ResetSystem returns, so reset
  // only inside RunBoot.
  void EndBoot(BootEnd end);
  void Halt(EFI_STATUS status, std::string reason);
  const BootEnd &LastBootEnd() const { return lastEnd_; }
  const std::vector<BootEnd> &BootEnds() const { return bootEnds_; }
  // The next boot of the same machine: handles, events, memory, tables and
  // volatile variables are gone; non-volatile variables, PCD settings and the
  // host's per-boot setup (OnEveryBoot) are applied again.
  void Reboot();
  unsigned BootNumber() const { return bootNumber_; }
  // Binds the machine's NVRAM to a file, locked while this platform lives:
  // its non-volatile variables are loaded now (a missing file is created
  // with the present ones) and saved after every boot. Returns an error
  // message (in use, unknown format version, malformed entry, ...) or "".
  std::string UseNvramFile(std::filesystem::path path);
  // Why the save after the last boot failed (the file kept its previous
  // contents), or "". A run must not go on from a state it could not keep.
  const std::string &NvramSaveError() const { return nvramSaveError_; }
  // Runs `setup` now and again after every Reboot, to rebuild devices and
  // handles in each new boot.
  void OnEveryBoot(std::function<void(Platform &)> setup);

  // ---- fixture helpers
  // A handle with a device path (kept alive by the platform) and protocols.
  EFI_HANDLE AddHandle(const dp::Bytes &devicePath, std::initializer_list<std::pair<EFI_GUID, void *>> protocols = {});
  EFI_HANDLE AddHandle(std::initializer_list<std::pair<EFI_GUID, void *>> protocols);
  // A firmware volume built from a description, with FV2, FVB and its device
  // path installed on a handle of its own; lives for this boot.
  //   sim::FvSpec spec;  spec.name = volGuid;  spec.files.push_back(driverFile);
  //   auto &fv = p.AddFirmwareVolume(spec);
  //   LoadImage(FALSE, parent, p.KeepPath(fv.FileDevicePath(fileGuid)), nullptr, 0, &h);
  FirmwareVolume &AddFirmwareVolume(const FvSpec &spec);
  // Keeps bytes alive for the lifetime of this boot and returns their address.
  void *Keep(std::vector<uint8_t> bytes);
  EFI_DEVICE_PATH_PROTOCOL *KeepPath(const dp::Bytes &path) {
    return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Keep(path));
  }
  // A loaded-image handle for host code run as a driver (no PE file behind
  // it); code type from the subsystem: 11 boot-service driver, 12 runtime
  // driver, 10 application.
  EFI_HANDLE CreateDriverImage(std::u16string_view name, uint16_t subsystem = 11);
  // Loads a real PE image (built here, subsystem 11 by default) whose entry
  // point is the host function, as the DXE dispatcher loads a driver from
  // the firmware volume: the security protocols installed are consulted, the
  // loaded image carries Fv(...)/FvFile(...) as its path. StartDriver also
  // starts it and returns the entry point's status. Call inside RunBoot.
  // A package list given here is published on the image handle as the
  // image's HII resources (EFI_HII_PACKAGE_LIST_PROTOCOL).
  EFI_STATUS LoadDriver(EFI_IMAGE_ENTRY_POINT entry, std::u16string_view name, uint16_t subsystem = 11,
                        EFI_HANDLE *image = nullptr, std::span<const uint8_t> packageList = {});
  EFI_STATUS StartDriver(EFI_IMAGE_ENTRY_POINT entry, std::u16string_view name, uint16_t subsystem = 11,
                         EFI_HANDLE *image = nullptr, std::span<const uint8_t> packageList = {});
  // Signals every event of a group, as another firmware component would.
  void SignalGroup(const EFI_GUID &group) { events_->SignalGroup(group); }
  std::vector<EFI_GUID> SignalledGroups() const;
  // Advances the virtual clock (timers fire).
  void AdvanceClock(uint64_t ticks100ns) { events_->AdvanceClock(ticks100ns); }

  // The HOB list handed over by the previous phase; installed as the HOB
  // list configuration table at the start of every boot.
  void SetHobList(HobList hobs);
  const HobList *Hobs() const { return hobs_ ? &*hobs_ : nullptr; }

  // Configuration tables (InstallConfigurationTable semantics).
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table);
  void *FindConfigurationTable(const EFI_GUID &guid) const;

  // Recomputes the system table's CRC after host code changed a field (the
  // console handles and protocols, for example).
  void UpdateSystemTableCrc();

  // ---- records
  const std::vector<TraceEntry> &Trace() const { return trace_; }
  // The trace as lines "Service(detail) = 0x...", for failure messages.
  std::string TraceText() const;
  void Record(std::string service, std::string detail, EFI_STATUS status);
  const std::vector<std::string> &Misuses() const { return misuses_; }
  // Host code that watches the boot (sim/core/observer.h).
  ObserverList &Observers() { return observers_; }
  template <typename Tell>
  void Notify(Tell &&notify) const {
    observers_.Each(trace_.size(), notify);
  }
  void ReportMisuse(std::string what);
  uint64_t WatchdogTimeout() const { return watchdogSeconds_; }

  // Boot-services entries that need the platform's own state.
  EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN mapKey);
  EFI_STATUS GetNextMonotonicCount(UINT64 *count);
  EFI_STATUS SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN dataSize, CHAR16 *data);
  EFI_STATUS Stall(UINTN microseconds);
  // Called as the virtual clock moves: an expired watchdog resets the machine.
  void ClockAdvanced(uint64_t now);
  // A pause instruction: time passes (one unit of the virtual clock, and a
  // jump to the next timer now and then, so a loop waiting for a timer ends);
  // a processor that pauses this many times in a row without touching
  // hardware is stopped for good.
  static constexpr uint64_t kSpinLimit = 1000000;
  // After this many idle pauses the clock jumps to the next armed timer.
  static constexpr uint64_t kSpinSkipAhead = 1000;
  void CpuPaused();
  uint64_t WatchdogDeadline() const { return watchdogDeadline_; }

 private:
  void BuildTables();
  void StartBootState();
  void DropBootState();
  void ResetFromRuntime(EFI_RESET_TYPE type, EFI_STATUS status, std::span<const uint8_t> data);

  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> configTables_;
  std::u16string defaultVendor_;
  std::optional<HobList> hobs_;
  std::unique_ptr<NvramFile> nvramFile_;
  std::string nvramSaveError_;
  uint64_t watchdogDeadline_ = 0;  // virtual clock, 0 = disarmed
  uint64_t spins_ = 0;
  uint64_t spinAccessMark_ = 0;
  uint64_t spinIdle_ = 0;

  VariableStore variables_;
  Clock clock_;
  std::unique_ptr<RuntimeServices> runtime_;
  std::unique_ptr<MemoryService> memory_;
  std::unique_ptr<EventService> events_;
  std::unique_ptr<ProtocolDatabase> protocols_;
  std::unique_ptr<DriverService> drivers_;
  std::unique_ptr<ImageService> images_;
  std::unique_ptr<DxeServicesTable> dxe_;
  std::unique_ptr<StatusCodeService> statusCode_;
  std::unique_ptr<PcdService> pcd_;
  std::unique_ptr<DebugChannels> debug_;
  std::unique_ptr<HiiService> hii_;
  std::unique_ptr<TraceHub> traceHub_;
  EFI_HANDLE coreImage_ = nullptr;

  std::vector<std::unique_ptr<std::vector<uint8_t>>> kept_;
  std::vector<std::unique_ptr<FirmwareVolume>> volumes_;
  std::vector<std::function<void(Platform &)>> everyBoot_;
  std::vector<TraceEntry> trace_;
  std::vector<std::string> misuses_;
  ObserverList observers_;
  std::vector<BootEnd> bootEnds_;
  BootEnd lastEnd_;
  Fiber *bootFiber_ = nullptr;
  BootEnd pendingEnd_;
  unsigned bootNumber_ = 1;
  uint64_t monotonic_ = 0;
  uint64_t watchdogSeconds_ = 0;
  bool bootServicesExited_ = false;
};

// Little helpers for variable payloads in tests.
std::vector<uint8_t> Bytes8(uint8_t v);
std::vector<uint8_t> Bytes16(uint16_t v);
std::vector<uint8_t> Bytes32(uint32_t v);

}  // namespace sim
