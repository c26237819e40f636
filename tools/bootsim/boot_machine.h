// One simulated machine built from a scenario, booted as the DXE core would:
// the scenario's drivers dispatched in its order (the real imageauth and
// bootselect among them), then BdsEntry of the BDS architectural protocol.
// A step hook installed by the host tells which boot-flow step is running,
// so what the platform saw can be put down to the step that caused it.
//
//   BootMachine machine(scenario);
//   if (!machine.Build(&error)) ...;
//   machine.UseNvramFile(path);      // optional
//   BootReport first = machine.Boot(trace);
//   machine.Reboot();
//   BootReport second = machine.Boot(trace);
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot_report.h"
#include "sim/devices/devices.h"
#include "sim/platform.h"
#include "sim/scenario/scenario.h"
#include "zynboot/bootselect_protocols.h"

namespace bootsim {

class BootMachine {
 public:
  // `scenario` must outlive the machine.
  explicit BootMachine(const sim::scenario::Scenario &scenario);
  ~BootMachine();
  BootMachine(const BootMachine &) = delete;
  BootMachine &operator=(const BootMachine &) = delete;

  bool Build(std::string *error);
  // Binds NVRAM to a file (see sim::Platform::UseNvramFile); error or "".
  std::string UseNvramFile(const std::filesystem::path &path);
  // Why the NVRAM file could not be saved after the last boot, or "".
  const std::string &NvramSaveError() const { return platform_.NvramSaveError(); }
  BootReport Boot(bool withTrace);
  void Reboot();
  // Problems the platform noticed that the user should hear of, since the
  // last call.
  std::vector<std::string> TakeWarnings();

  sim::Platform &Platform() { return platform_; }

 private:
  struct HookInstance {
    BdsStepHookProtocol protocol;  // first: the interface pointer is the instance
    BootMachine *owner;
  };
  struct WriteMark {
    size_t traceIndex;  // platform trace size when the write was made
    std::optional<unsigned> step;
  };
  struct StepMark {
    unsigned step;
    size_t traceIndex;
  };

  static void EFIAPI BeforeStepThunk(BdsStepHookProtocol *This);
  static EFI_STATUS EFIAPI LoadImageThunk(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                          EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *SourceBuffer, UINTN SourceSize,
                                          EFI_HANDLE *ImageHandle);
  struct LoadRecord {
    ImageLoadReport report;
    EFI_HANDLE image = nullptr;
    size_t traceIndex = 0;  // the LoadImage entry of the platform trace
  };
  void BeforeStep();
  bool CloseStep();
  void ConnectAllStandIn(BootReport &report);
  static constexpr unsigned kConnectAllStep = 32;
  void CaptureOptions(BootReport &report);
  void RegisterImages();
  void Finish(BootReport &report, const sim::BootEnd &end, bool withTrace);
  std::optional<unsigned> StepAt(size_t traceIndex) const;

  const sim::scenario::Scenario &scenario_;
  sim::Platform platform_;
  sim::devices::Devices devices_;
  HookInstance hook_{};
  std::map<std::string, EFI_IMAGE_ENTRY_POINT> entryPoints_;

  // Per boot.
  BootReport *report_ = nullptr;
  unsigned stepsCalled_ = 0;
  std::optional<unsigned> currentStep_;
  size_t stepTraceMark_ = 0;
  std::vector<sim::StoredVariable> stepVariables_;
  std::vector<sim::StoredVariable> bootVariables_;
  size_t traceStart_ = 0;
  size_t securityStart_ = 0;
  std::vector<StepMark> stepMarks_;
  std::vector<WriteMark> writeMarks_;
  std::vector<LoadRecord> loads_;
  decltype(EFI_BOOT_SERVICES::LoadImage) platformLoadImage_ = nullptr;
  size_t misuseMark_ = 0;
};

}  // namespace bootsim
