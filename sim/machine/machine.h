// One simulated machine: the platform, its devices and, when it is built
// from a scenario, everything the scenario describes, applied here and only
// here (what is set up once and what is set up at every boot), booted as the
// DXE core would: the scenario's drivers dispatched in its order, then
// BdsEntry of the BDS architectural protocol.
//
//   sim::machine::Machine machine(scenario);          // scenario outlives the machine
//   machine.AddEntryPoint("bootselect", BootSelectEntryPoint);
//   machine.AddImageResources("bootselect", packageList);
//   if (!machine.Build(&error)) ...;
//   machine.UseNvramFile(path);                        // optional
//   machine.Observers().Add(&recorder);                // sim/core/observer.h
//   sim::BootEnd end = machine.Boot();
//   machine.Reboot();
//   end = machine.Boot();
//
// A machine without a scenario is the bare platform and devices a test
// describes itself; RunBoot runs its own body in a boot.
//
// At every boot, after the previous boot's NVRAM is in the store and before
// anything is dispatched, the scenario's per-boot set-up runs and then the
// per-boot hooks (AddPerBootHook), which may add HOBs to the boot's HOB list.
//
// The machine installs the step hook protocol, so it knows which boot-flow
// step runs and tells its observers (StepStarting, StepEnded; every event
// carries the step). It never connects a controller itself: what a boot
// finds is what the firmware connected.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/devices.h"
#include "sim/hob/hob_builder.h"
#include "sim/platform.h"
#include "sim/scenario/scenario.h"
#include "zynboot/boot_flow_steps.h"

struct BdsStepHookProtocol;

namespace sim {
class ChipsetRegister;
class DebugScratch;
class ExtendedCmos;
}  // namespace sim
namespace sim::components {
class SecureBootService;
class UsbPolicyProtocol;
class CapsuleHook;
class PlatformControl;
class SmbiosProtocolModel;
class MemoryTypeInformationModel;
class LegacyBios;
class RaidDrivers;
class PreDiscoveryHook;
class FastBootPolicyComponent;
class FastBootHook;
class FastBootHandler;
}  // namespace sim::components

namespace sim::scenario {
class ChipsetConsoleComponents;
}  // namespace sim::scenario

namespace sim::machine {

// The steps of the boot flow the machine acts at or reports on.
inline constexpr unsigned kOptionWriteBackStep = BootFlowStepNumber::WriteBootOptions;

// What a per-boot hook may change before dispatch.
struct BootSetup {
  sim::Platform &platform;
  HobBuilder &hobs;  // the boot's HOB list, installed once every hook has run
};
using PerBootHook = std::function<void(BootSetup &setup)>;

class Machine {
 public:
  Machine();
  explicit Machine(const scenario::Scenario &scenario);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Host entry points images may name as their behaviour (entry:NAME); the
  // host's signature service is there as "signature_service".
  void AddEntryPoint(std::string name, EFI_IMAGE_ENTRY_POINT entry);
  // HII resources published on the images whose behaviour is entry:NAME.
  void AddImageResources(std::string entryName, std::span<const uint8_t> packageList);
  // Applies the scenario's set-up (variables, devices); false with *error
  // when it names an entry point the machine does not have.
  bool Build(std::string *error);
  // Binds NVRAM to a file (see sim::Platform::UseNvramFile); error or "".
  std::string UseNvramFile(const std::filesystem::path &path);
  // Why the NVRAM file could not be saved after the last boot, or "".
  const std::string &NvramSaveError() const { return platform_.NvramSaveError(); }
  void AddPerBootHook(PerBootHook hook);

  // One boot of the scenario: its drivers dispatched, then BdsEntry.
  BootEnd Boot();
  // One boot running `body` after the per-boot set-up, without the step hook.
  BootEnd RunBoot(const std::function<void()> &body);
  // The next boot of the same machine.
  void Reboot();
  // Loads and starts the drivers of the scenario's dispatch order from its
  // firmware volumes, as the DXE dispatcher would; their statuses. Boot does
  // this; a RunBoot body may.
  std::vector<EFI_STATUS> DispatchDrivers();

  sim::Platform &Platform() { return platform_; }
  devices::Devices &Devices() { return devices_; }
  ObserverList &Observers() { return platform_.Observers(); }
  const scenario::Scenario *Scenario() const { return scenario_; }
  // The components the scenario describes (NULL when it names none) and
  // the chipset register every board has; there after Build.
  ChipsetRegister *Chipset() { return chipset_.get(); }
  components::SecureBootService *SecureBootService() { return secureBootService_.get(); }
  components::UsbPolicyProtocol *UsbPolicy() { return usbPolicy_.get(); }
  components::CapsuleHook *CapsuleHook() { return capsuleHook_.get(); }
  components::SmbiosProtocolModel *Smbios() { return smbios_.get(); }
  components::PlatformControl *PlatformControl() { return platformControl_.get(); }
  // The extended CMOS bank and the debug route scratch byte every board
  // has; there after Build.
  ExtendedCmos *Cmos() { return cmos_.get(); }
  DebugScratch *Scratch() { return scratch_.get(); }
  components::MemoryTypeInformationModel *MemoryTypes() { return memoryTypes_.get(); }
  components::LegacyBios *LegacyBios() { return legacyBios_.get(); }
  components::RaidDrivers *RaidDrivers() { return raidDrivers_.get(); }
  components::PreDiscoveryHook *PreDiscoveryHook() { return preDiscoveryHook_.get(); }
  components::FastBootPolicyComponent *FastBootPolicy() { return fastBootPolicy_.get(); }
  components::FastBootHook *FastBootHook() { return fastBootHook_.get(); }
  components::FastBootHandler *FastBootHandler() { return fastBootHandler_.get(); }

  // Of the last Boot.
  bool BdsEntryCalled() const { return bdsEntryCalled_; }
  unsigned StepsCalled() const { return stepsCalled_; }
  std::optional<unsigned> CurrentStep() const { return step_; }

  // Problems the platform noticed that the user should hear of, since the
  // last call.
  std::vector<std::string> TakeWarnings();

 private:
  struct HookInstance;
  static void EFIAPI BeforeStepThunk(::BdsStepHookProtocol *This);
  void BeforeStep();
  void EndStep();
  void PrepareBoot();
  void StartComponents();
  void WriteEarlyTraceMessages();

  const scenario::Scenario *scenario_ = nullptr;
  sim::Platform platform_;
  devices::Devices devices_;
  std::map<std::string, EFI_IMAGE_ENTRY_POINT> entryPoints_;
  std::map<std::string, std::vector<uint8_t>> imageResources_;
  std::vector<PerBootHook> perBootHooks_;
  std::unique_ptr<HookInstance> hook_;
  std::unique_ptr<ChipsetRegister> chipset_;
  std::unique_ptr<components::SecureBootService> secureBootService_;
  std::unique_ptr<components::UsbPolicyProtocol> usbPolicy_;
  std::unique_ptr<components::CapsuleHook> capsuleHook_;
  std::unique_ptr<ExtendedCmos> cmos_;
  std::unique_ptr<DebugScratch> scratch_;
  std::unique_ptr<components::SmbiosProtocolModel> smbios_;
  std::unique_ptr<components::PlatformControl> platformControl_;
  std::unique_ptr<scenario::ChipsetConsoleComponents> chipsetConsole_;
  std::unique_ptr<components::MemoryTypeInformationModel> memoryTypes_;
  std::unique_ptr<components::LegacyBios> legacyBios_;
  std::unique_ptr<components::RaidDrivers> raidDrivers_;
  std::unique_ptr<components::PreDiscoveryHook> preDiscoveryHook_;
  std::unique_ptr<components::FastBootPolicyComponent> fastBootPolicy_;
  std::unique_ptr<components::FastBootHook> fastBootHook_;
  std::unique_ptr<components::FastBootHandler> fastBootHandler_;
  bool built_ = false;
  size_t misuseMark_ = 0;

  // Per boot.
  bool bdsEntryCalled_ = false;
  unsigned stepsCalled_ = 0;
  std::optional<unsigned> step_;
};

}  // namespace sim::machine
