// A whole simulated platform described in a TOML file (docs/scenario.md):
// PCI devices and the disks behind them, network and console devices,
// firmware volumes with their files and what each image does when started,
// the DXE dispatch order, variables (the "Setup" bytes, Secure Boot
// databases from EFI_SIGNATURE_LIST files), HOBs (the firmware area table
// among them), the boot mode, the vendor protocols present and the faults
// the models are asked for.
//
//   std::string error;
//   auto scenario = sim::scenario::LoadScenarioFile("platform.toml", &error);
//   if (!scenario) { fmt::print(stderr, "{}\n", error); return 2; }   // "platform.toml:12: sata[0].disk[0].port: ..."
//   sim::machine::Machine machine(*scenario);        // sim/machine/machine.h applies it
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim/components/capsule_images.h"
#include "sim/components/fast_boot_handler.h"
#include "sim/components/fast_boot_hook.h"
#include "sim/components/fast_boot_policy.h"
#include "sim/components/memory_type_information.h"
#include "sim/components/legacy_bios.h"
#include "sim/components/raid_controller.h"
#include "sim/devices/devices.h"
#include "sim/fv/fv_image.h"
#include "sim/hob/firmware_area_table.h"
#include "sim/scenario/bios_guard_update_scenario.h"
#include "sim/scenario/chipset_console_scenario.h"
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
  enum class Kind { OsLoader, OsLoaderNoExit, ReturnStatus, InstallProtocol, Entry, ReportLoadOptions };
  Kind kind = Kind::ReturnStatus;
  EFI_STATUS status = EFI_SUCCESS;  // ReturnStatus, ReportLoadOptions
  EFI_GUID protocol{};              // InstallProtocol
  std::string entry;                // Entry: a name given to Machine::AddEntryPoint
};

struct FvFileEntry {
  EFI_GUID name{};
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_DRIVER;
  std::u16string uiName;
  std::vector<uint8_t> image;  // PE/TE bytes (from a file or built)
  std::vector<uint8_t> raw;    // freeform/raw payload
  // A freeform file's payload as one freeform sub-type section of this GUID
  // instead of a raw section.
  std::optional<EFI_GUID> subtype;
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

// A dynamic PCD token the platform defines before the first boot; firmware
// may change it, and what it set stays for the next boot.
struct PcdEntry {
  std::optional<EFI_GUID> space;  // none: the default token space
  uint64_t token = 0;
  unsigned size = 0;  // bytes of the value; 0 for a boolean token
  uint64_t value = 0;
};

struct HobEntry {
  EFI_GUID guid{};
  std::vector<uint8_t> data;
};

using FirmwareArea = sim::FirmwareArea;

// What every PCI controller entry says, whatever its kind. For NVMe and
// add-in displays, device and function name the root port the controller
// sits behind.
struct PciCommonSpec {
  uint8_t device = 0, function = 0;
  std::u16string name;  // controller name reported by its driver
  bool embedded = true;
  std::vector<uint8_t> rom;
  bool romEmbedded = false;
};

struct SataSpec : PciCommonSpec {
  bool ideMode = false;
  std::vector<devices::SataPortSpec> ports;
};
struct NvmeSpec : PciCommonSpec {
  std::string serial = "SIMNVME0000000000001";
  std::string model = "Simulated NVMe SSD";
  std::vector<devices::NvmeNamespaceSpec> namespaces;
};
struct UsbHostSpec : PciCommonSpec {
  bool ehci = false;  // xHCI otherwise
  // Set: the controller is function 0.0 behind a root port at this device
  // number of bus 0 (function 0), not an onboard function.
  std::optional<uint8_t> rootPort;
  std::vector<devices::UsbDeviceSpec> devices;
};
struct NicSpec : PciCommonSpec {
  std::array<uint8_t, 6> mac{0x00, 0x15, 0x5D, 0x01, 0x02, 0x03};
  devices::NetworkBootSpec network;
};
struct DisplaySpec : PciCommonSpec {
  uint32_t width = 1024, height = 768;
  std::vector<uint32_t> outputs;  // given: the multi-output controller with these _ADR values
};
struct GenericPciSpec : PciCommonSpec {
  uint8_t bus = 0;
  uint16_t vendorId = 0x8086, deviceId = 0;
  uint8_t baseClass = 0, subClass = 0, progIf = 0;
};
using ControllerSpec = std::variant<SataSpec, NvmeSpec, UsbHostSpec, NicSpec, DisplaySpec, GenericPciSpec>;

// A variable store that refuses the firmware's writes from a boot on.
struct VariableStoreFault {
  EFI_STATUS status = EFI_DEVICE_ERROR;
  unsigned fromBoot = 1;
};

// The platform's secure-boot service driver: what each entry answers.
struct SecureBootServiceSpec {
  std::array<EFI_STATUS, 4> results = {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};
};
// The platform's capsule component behind CapsuleHookProtocol.
struct CapsuleHookSpec {
  EFI_STATUS result = EFI_SUCCESS;
};

// The platform's SMBIOS driver: a system information record, then the BIOS
// information record (unless absent).
struct SmbiosSpec {
  bool biosInformation = true;
  std::string vendor = "Zyn Firmware";
  std::string version = "0.1";
  std::string releaseDate = "01/01/2026";
};
// A SyS-T message another firmware component writes to a trace hub software
// channel at every boot, before the drivers are dispatched.
struct TraceHubMessageSpec {
  unsigned master = 64;
  unsigned channel = 0;
  uint32_t header = 0;
  std::vector<uint8_t> data;  // after the header
  bool close = true;
};
// The chipset driver behind PlatformControlProtocol.
struct PlatformControlSpec {
  EFI_STATUS result = EFI_SUCCESS;
};
// The PCI-to-ISA bridge and the ISA devices behind it.
struct IsaBridgeSpec {
  uint8_t device = 0x1F, function = 0;
  std::optional<devices::FloppySpec> floppy;
  bool keyboard = false;  // PS/2 keyboard, PNP0303
  bool mouse = false;     // PS/2 mouse, PNP0F03
};

struct Scenario {
  std::string path;
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  std::optional<EFI_BOOT_MODE> nextBootMode;  // of every boot after the first; default bootMode
  EFI_BOOT_MODE BootModeOf(unsigned boot) const { return boot > 1 && nextBootMode ? *nextBootMode : bootMode; }
  std::vector<ControllerSpec> controllers;  // in file order
  bool ps2Keyboard = false;
  std::optional<IsaBridgeSpec> isaBridge;
  devices::ConsoleDriverSettings consoleDrivers;
  std::vector<std::string> hostDirectories;  // absolute host paths
  std::vector<FirmwareVolumeEntry> volumes;
  std::vector<EFI_GUID> dispatchOrder;
  std::vector<VariableEntry> variables;
  std::vector<HobEntry> hobs;
  std::vector<PcdEntry> pcds;
  std::vector<FirmwareArea> firmwareAreas;
  std::vector<EFI_GUID> protocols;
  std::optional<VariableStoreFault> refuseVariableWrites;
  std::optional<uint64_t> nonVolatileStorage;  // bytes the store holds of non-volatile variables
  std::optional<SpiFlashScenario> spiFlash;
  std::optional<UsbStackScenario> usbStack;
  std::optional<BiosGuardUpdateScenario> biosGuardUpdate;
  uint32_t chipsetRegister = 0;  // the register at I/O port 0x1854, at power-on
  std::optional<SecureBootServiceSpec> secureBootService;
  std::optional<CapsuleHookSpec> capsuleHook;
  // The USB policy protocol's mode byte; no protocol when unset.
  std::optional<uint8_t> usbPolicyMode;
  std::vector<components::CapsuleSpec> capsules;                     // handed over at every boot, in order
  std::vector<uint8_t> extendedCmos = std::vector<uint8_t>(128, 0);  // at power-on; kept across resets
  uint8_t scratchByte = 0;                                           // the debug route byte at 0xFE1000E8
  std::optional<SmbiosSpec> smbios;
  std::optional<PlatformControlSpec> platformControl;
  std::vector<TraceHubMessageSpec> traceHubMessages;
  ChipsetConsoleScenario chipsetConsole;
  std::optional<components::MemoryTypeInformationSpec> memoryTypeInformation;
  std::optional<components::LegacyBiosSpec> legacyBios;
  std::optional<components::RaidSpec> raid;
  std::optional<EFI_STATUS> preDiscoveryHook;  // what the hook answers
  std::optional<components::FastBootPolicySpec> fastBootPolicy;
  std::optional<components::FastBootHookSpec> fastBootHook;
  std::optional<components::FastBootHandlerSpec> fastBootHandler;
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

// The platform contracts under the names the scenario code uses.
inline constexpr EFI_GUID kFirmwareAreaTableGuid = FirmwareAreaTableGuid;
inline constexpr EFI_GUID kSetupVariableGuid = SetupVariableGuid;
inline constexpr uint32_t kSetupVariableSize = SetupVariableSize;
inline constexpr uint32_t kFirmwareAreaTrusted = FW_AREA_TRUSTED;

}  // namespace sim::scenario
