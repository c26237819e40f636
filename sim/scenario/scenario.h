// A whole simulated platform described in a TOML file (docs/scenario.md):
// PCI devices and the disks behind them, network and console devices,
// firmware volumes with their files and what each image does when started,
// the DXE dispatch order, variables (the "Setup" bytes, Secure Boot
// databases from EFI_SIGNATURE_LIST files), HOBs (the firmware area table
// among them), the boot mode and the vendor protocols present.
//
//   std::string error;
//   auto scenario = sim::scenario::LoadScenarioFile("platform.toml", &error);
//   if (!scenario) { fmt::print(stderr, "{}\n", error); return 2; }   // "platform.toml:12: sata[0].disk[0].port: ..."
//   sim::Platform p;
//   sim::devices::Devices devices(p);
//   sim::scenario::ScenarioHooks hooks;
//   hooks.entryPoints["bootselect"] = BootSelectEntryPoint;
//   if (!sim::scenario::ApplyScenario(*scenario, p, devices, hooks, &error)) ...;
//   p.RunBoot([&] { sim::scenario::DispatchDrivers(*scenario, p); ... });
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/devices.h"
#include "sim/fv/fv_image.h"
#include "sim/hob/firmware_area_table.h"
#include "sim/scenario/spi_flash_scenario.h"
#include "sim/scenario/usb_stack_scenario.h"
#include "uefi/uefi.h"
#include "zynboot/platform_data.h"

namespace sim {
class Platform;
}

namespace sim::scenario {

// What a started image does.
struct BehaviourSpec {
  enum class Kind { OsLoader, OsLoaderNoExit, ReturnStatus, InstallProtocol, Entry };
  Kind kind = Kind::ReturnStatus;
  EFI_STATUS status = EFI_SUCCESS;  // ReturnStatus
  EFI_GUID protocol{};              // InstallProtocol
  std::string entry;                // Entry: a name given in ScenarioHooks::entryPoints
};

struct FvFileEntry {
  EFI_GUID name{};
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_DRIVER;
  std::u16string uiName;
  std::vector<uint8_t> image;  // PE/TE bytes (from a file or built)
  std::vector<uint8_t> raw;    // freeform/raw payload
  std::optional<BehaviourSpec> behaviour;
};

struct FirmwareVolumeEntry {
  std::optional<EFI_GUID> name;
  bool trusted = true;  // listed as a trusted area in the firmware area table
  std::vector<FvFileEntry> files;
};

struct VariableEntry {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0x7;
  std::vector<uint8_t> data;
};

struct HobEntry {
  EFI_GUID guid{};
  std::vector<uint8_t> data;
};

using FirmwareArea = sim::FirmwareArea;

struct Scenario {
  std::string path;
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  // Controllers in file order. For NVMe and add-in displays, device and
  // function name the root port the controller sits behind.
  std::vector<devices::PciFunctionSpec> controllers;
  bool ps2Keyboard = false;
  std::vector<std::string> hostDirectories;  // absolute host paths
  std::vector<FirmwareVolumeEntry> volumes;
  std::vector<EFI_GUID> dispatchOrder;
  std::vector<VariableEntry> variables;
  std::vector<HobEntry> hobs;
  std::vector<FirmwareArea> firmwareAreas;
  std::vector<EFI_GUID> protocols;
  std::optional<SpiFlashScenario> spiFlash;
  std::optional<UsbStackScenario> usbStack;
};

struct LoadOptions {
  // Files the scenario names, by the name as written in it, served from
  // memory (a platform built into a tool); other names are read from disk.
  std::map<std::string, std::vector<uint8_t>> files;
};

// Parses and checks a scenario file; paths inside are relative to the file.
// nullopt with "file:line: field: problem" in *error.
std::optional<Scenario> LoadScenarioFile(const std::string &path, std::string *error, const LoadOptions &options = {});
std::optional<Scenario> LoadScenarioText(const std::string &text, const std::string &path, std::string *error,
                                         const LoadOptions &options = {});

struct ScenarioHooks {
  // Host entry points that images may name as their behaviour.
  std::map<std::string, EFI_IMAGE_ENTRY_POINT> entryPoints;
};

// Builds the platform: HOB list, variables, devices, and (at every boot)
// firmware volumes and vendor protocols; `scenario` must outlive `platform`.
// False with *error when the
// scenario names an entry point the hooks do not have.
bool ApplyScenario(const Scenario &scenario, Platform &platform, devices::Devices &devices, const ScenarioHooks &hooks,
                   std::string *error);

// Loads and starts the drivers of `dispatchOrder` from the firmware volumes,
// as the DXE dispatcher would. Call inside RunBoot. Returns the statuses.
std::vector<EFI_STATUS> DispatchDrivers(const Scenario &scenario, Platform &platform);

// The platform contracts under the names the scenario code uses.
inline constexpr EFI_GUID kFirmwareAreaTableGuid = FirmwareAreaTableGuid;
inline constexpr EFI_GUID kSetupVariableGuid = SetupVariableGuid;
inline constexpr uint32_t kSetupVariableSize = SetupVariableSize;
inline constexpr uint32_t kFirmwareAreaTrusted = FW_AREA_TRUSTED;

}  // namespace sim::scenario
