// bootsim subcommands register themselves, one file each:
//
//   namespace {
//   const bootsim::CommandRegistration registration{
//       "hash", "Print the Authenticode digest of a PE file",
//       [](CLI::App &command) {
//         auto options = std::make_shared<HashOptions>();
//         command.add_option("FILE", options->file)->required();
//         return [options] { return RunHash(*options); };  // exit status
//       }};
//   }
//
// The setup function declares the subcommand's options and returns what to
// run when that subcommand is chosen. Usage errors exit with status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace bootsim {

using CommandAction = std::function<int()>;
using CommandSetup = std::function<CommandAction(CLI::App &command)>;

struct CommandEntry {
  std::string name;
  std::string description;
  CommandSetup setup;
};

// Exit status of a usage error (bad option, missing argument).
inline constexpr int UsageExitStatus = 2;

std::vector<CommandEntry> &RegisteredCommands();

struct CommandRegistration {
  CommandRegistration(std::string name, std::string description, CommandSetup setup) {
    RegisteredCommands().push_back({std::move(name), std::move(description), std::move(setup)});
  }
};

}  // namespace bootsim
