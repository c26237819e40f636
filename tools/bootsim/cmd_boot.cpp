// bootsim boot [SCENARIO] [--nvram FILE] [--boots N] [--json | --efibootmgr] [--trace]
//              [--html FILE]
// Builds the platform a scenario file describes (or the built-in default
// platform), dispatches its drivers, runs BdsEntry as the DXE core does and
// reports what each boot did.
// Exit status, from the last boot: 0 an OS loader took over; 1 BdsEntry
// returned with nothing booted; 3 a reset or a halt ended it; 2 usage,
// scenario or NVRAM file errors (nothing is booted and nothing written), or an
// NVRAM file that could not be saved after a boot (it keeps its old contents
// and no further boot runs).
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "boot_default_platform.h"
#include "boot_output.h"
#include "boot_recorder.h"
#include "command.h"
#include "efibootmgr_output.h"
#include "html_page.h"
#include "sim/crypto/firmware_signature_service.h"

namespace {

struct BootOptions {
  std::string scenario;
  std::string nvram;
  unsigned boots = 1;
  bool json = false;
  bool trace = false;
  bool efibootmgr = false;
  std::string html;
  std::string crypto = "openssl";
};

int RunBootCommand(const BootOptions &options) {
  std::string error;
  std::optional<sim::scenario::Scenario> scenario = options.scenario.empty()
                                                        ? bootsim::LoadDefaultPlatform(&error)
                                                        : sim::scenario::LoadScenarioFile(options.scenario, &error);
  if (!scenario) {
    std::cerr << "bootsim boot: " << error << "\n";
    return bootsim::ExitScenarioError;
  }
  sim::machine::Machine machine(*scenario);
  bootsim::AddDrivers(machine);
  // The scenario's signature service on the freestanding verifier.
  if (options.crypto == "firmware") machine.AddEntryPoint("signature_service", sim::FirmwareSignatureServiceEntryPoint);
  if (!machine.Build(&error)) {
    std::cerr << "bootsim boot: " << error << "\n";
    return bootsim::ExitScenarioError;
  }
  if (!options.nvram.empty()) {
    std::string problem = machine.UseNvramFile(options.nvram);
    if (!problem.empty()) {
      // The message names the file already.
      std::cerr << "bootsim boot: " << problem << "\n";
      return bootsim::ExitScenarioError;
    }
  }

  // Opened before the first boot, so a page that cannot be written boots
  // nothing.
  std::ofstream page;
  if (!options.html.empty()) {
    page.open(options.html, std::ios::binary | std::ios::trunc);
    if (!page) {
      std::cerr << "bootsim boot: " << options.html << ": the page cannot be written\n";
      return bootsim::ExitScenarioError;
    }
  }

  bootsim::RunHeader header{options.scenario.empty() ? bootsim::DefaultPlatformName : options.scenario, options.nvram};
  const bool text = !options.json && !options.efibootmgr;
  if (text) {
    std::cout << "Platform: " << header.scenario << "\n";
    if (!options.nvram.empty()) std::cout << "NVRAM file: " << options.nvram << "\n";
    std::cout << "\n";
  }
  std::vector<bootsim::BootReport> reports;
  int status = bootsim::ExitNothingBooted;
  for (unsigned i = 0; i < options.boots; ++i) {
    if (i > 0) machine.Reboot();
    bootsim::BootReport report = bootsim::RecordBoot(machine, options.trace);
    if (options.crypto == "firmware") {
      report.notes.push_back("the signature service is the firmware verifier (--crypto firmware)");
    }
    status = report.exitStatus;
    for (const std::string &warning : machine.TakeWarnings()) std::cerr << "bootsim boot: " << warning << "\n";
    if (i > 0 && !options.json) std::cout << "\n";
    if (text) bootsim::PrintBootText(std::cout, report, options.boots);
    if (options.efibootmgr) bootsim::PrintEfibootmgr(std::cout, report.after);
    // A state that could not be kept must not be booted from again.
    if (const std::string &problem = machine.NvramSaveError(); !problem.empty()) {
      std::cerr << "bootsim boot: " << problem << "\n";
      return bootsim::ExitScenarioError;
    }
    reports.push_back(std::move(report));
  }
  if (page.is_open()) {
    bootsim::WriteHtmlPage(page, header, reports, status);
    page.close();
    if (!page) {
      std::cerr << "bootsim boot: " << options.html << ": the page cannot be written\n";
      return bootsim::ExitScenarioError;
    }
  }
  if (options.json) {
    std::cout
        << bootsim::RunToJson(header, reports, status).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
        << "\n";
  }
  return status;
}

const bootsim::CommandRegistration registration{
    "boot", "Boot a simulated platform (a scenario file, or the built-in default) and report what the firmware did",
    [](CLI::App &command) {
      auto options = std::make_shared<BootOptions>();
      command.add_option("SCENARIO", options->scenario, "Scenario file (TOML); default: the built-in platform");
      command.add_option("--nvram", options->nvram,
                         "NVRAM file: its variables replace the scenario's non-volatile ones; created when "
                         "missing; written after each boot");
      command.add_option("--boots", options->boots, "Consecutive boots of the same machine")
          ->check(CLI::Range(1u, 1000u))
          ->capture_default_str();
      CLI::Option *json = command.add_flag("--json", options->json, "One JSON document with a 'boots' array");
      command
          .add_flag("--efibootmgr", options->efibootmgr,
                    "Print the boot options each boot left as the OS's boot manager tool prints them with -v")
          ->excludes(json);
      command.add_option("--html", options->html,
                         "Write one self-contained HTML page of every boot (devices, steps, options, loads)");
      command.add_flag("--trace", options->trace,
                       "Add the service calls that matter (connects, loads, variable writes)");
      command
          .add_option("--crypto", options->crypto, "Signature service: openssl, or firmware (the driver's verifier)")
          ->check(CLI::IsMember({"openssl", "firmware"}))
          ->capture_default_str();
      return [options] { return RunBootCommand(*options); };
    }};

}  // namespace
