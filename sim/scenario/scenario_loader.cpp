// Reads a scenario file with toml++ into a Scenario, one section reader
// after the other in the order below (a section may check what an earlier
// one read: the dispatch order names files of the firmware volumes). Every
// value is checked where it is read, and a problem names the file, the line
// and the field.
#include <toml++/toml.h>

#include <fmt/format.h>

#include "sim/host_io/file_reader.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/bios_guard_update_section.h"
#include "sim/scenario/chipset_console_section.h"
#include "sim/scenario/scenario_reader.h"
#include "sim/scenario/spi_flash_section.h"
#include "sim/scenario/usb_stack_section.h"

namespace sim::scenario {
namespace {

using namespace detail;

// The [spi_flash] section; its HOBs join the list.
void ReadSpiFlash(const Reader &r, const toml::table &root, Scenario &out) {
  // The hob entry stands earlier in kSections, so ReadHobs has run by now and the protected ranges
  // HOB is appended after whatever out.hobs holds at this point.
  out.spiFlash = ReadSpiFlashSection(r, root, &out.hobs);
}

void ReadBiosGuardUpdate(const Reader &r, const toml::table &root, Scenario &out) {
  out.biosGuardUpdate = ReadBiosGuardUpdateSection(r, root);
}

void ReadUsbStack(const Reader &r, const toml::table &root, Scenario &out) {
  out.usbStack = ReadUsbStackSection(r, root);
}

// One row serves two purposes: its key makes the root key known to the check in ReadScenario, and
// its position decides when the reader runs.
struct Section {
  const char *key;
  SectionReader read;
};

// A new section gets its root key and its reader here.
constexpr Section kSections[] = {
    {"platform", ReadPlatform},
    {"pci", ReadPciSection},
    {"sata", ReadSataSection},
    {"nvme", ReadNvmeSection},
    {"usb", ReadUsbSection},
    {"nic", ReadNicSection},
    {"display", ReadDisplaySection},
    {"keyboard", ReadKeyboard},
    {"isa_bridge", ReadIsaBridge},
    {"console_drivers", ReadConsoleDrivers},
    {"host_directory", ReadHostDirectories},
    {"firmware_volume", ReadFirmwareVolumes},
    {"dispatch", ReadDispatch},
    {"variable", ReadVariables},
    {"setup", ReadSetup},
    {"pcd", ReadPcds},
    {"secure_boot", ReadSecureBoot},
    {"variable_store", ReadVariableStore},
    {"hob", ReadHobs},
    {"spi_flash", ReadSpiFlash},
    {"bios_guard_update", ReadBiosGuardUpdate},
    {"usb_stack", ReadUsbStack},
    {"firmware_area", ReadFirmwareAreas},
    {"protocol", ReadProtocols},
    {"chipset_register", ReadChipsetRegister},
    {"secure_boot_service", ReadSecureBootService},
    {"capsule_hook", ReadCapsuleHook},
    {"gop_platform", ReadGopPlatform},
    {"trusted_devices", ReadTrustedDevices},
    {"console_phase", ReadConsolePhase},
    {"platform_tpl_callback", ReadPlatformTplCallback},
    {"usb_policy", ReadUsbPolicy},
    {"capsule", ReadCapsules},
    {"extended_cmos", ReadExtendedCmos},
    {"scratch_byte", ReadScratchByte},
    {"smbios", ReadSmbios},
    {"platform_control", ReadPlatformControl},
    {"trace_hub_message", ReadTraceHubMessages},
    {"memory_type_information", ReadMemoryTypeInformation},
    {"legacy_bios", ReadLegacyBios},
    {"raid", ReadRaid},
    {"pre_discovery_hook", ReadPreDiscoveryHook},
    {"fast_boot_policy", ReadFastBootPolicy},
    {"fast_boot_hook", ReadFastBootHook},
    {"fast_boot_handler", ReadFastBootHandler},
};

void ReadScenario(const Reader &r, const toml::table &root, Scenario &out) {
  // Unknown root keys are refused before the first section is read, so a misspelt section name is
  // reported ahead of a bad value elsewhere.
  for (auto &&[k, v] : root) {
    bool known = false;
    for (const Section &s : kSections) known = known || k.str() == s.key;
    if (!known) r.Fail(&v, std::string(k.str()), "unknown key");
  }
  // A reader is called even when its key is absent from the file, so it has to cope with a missing
  // section itself, as ReadSpiFlashSection does by returning nullopt.
  for (const Section &s : kSections) s.read(r, root, out);
}

}  // namespace

// Turns both kinds of failure, a TOML syntax error and a Bad thrown by a section reader, into
// nullopt plus a message. The path is used for messages, for out.path and as the base of relative
// file names; the text itself is not read from it.
std::optional<Scenario> LoadScenarioText(const std::string &text, const std::string &path, std::string *error,
                                         const LoadOptions &options) {
  // A caller may pass a null error and then learns only that loading failed. With a field the
  // message looks like "a.toml:12: spi_flash.smm: expected none, outside or inside"; without one
  // the field part is dropped.
  auto fail = [&](size_t line, const std::string &field, const std::string &message) -> std::optional<Scenario> {
    if (error)
      *error = field.empty() ? fmt::format("{}:{}: {}", path, line, message)
                             : fmt::format("{}:{}: {}: {}", path, line, field, message);
    return std::nullopt;
  };
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error &e) {
    return fail(e.source().begin.line, "", std::string(e.description()));
  }
  Scenario out;
  out.path = path;
  try {
    // Relative names in the scenario resolve against the scenario's own directory: for
    // "boards/a.toml" the base is "boards", so "fw.bin" becomes "boards/fw.bin".
    Reader r(fs::path(path).parent_path(), options);
    ReadScenario(r, root, out);
  } catch (const Bad &b) {
    // Only Bad is turned into a message here; another exception type thrown by a section reader
    // would pass on to the caller.
    return fail(b.line, b.field, b.message);
  }
  return out;
}

std::optional<Scenario> LoadScenarioFile(const std::string &path, std::string *error, const LoadOptions &options) {
  // Open is handed the caller's error, so a failed open returns without adding text here.
  auto file = host_io::HostFile::Open(path, host_io::kScenarioFile, error);
  if (!file) return std::nullopt;
  std::string text{file->Text(error)};
  return LoadScenarioText(text, path, error, options);
}

}  // namespace sim::scenario
