// bootsim: runs the drivers on the simulated platform from the command line.
// Each subcommand lives in its own cmd_*.cpp and registers itself (command.h).
#include <algorithm>
#include <iostream>
#include <map>

#include "command.h"

namespace bootsim {

std::vector<CommandEntry> &RegisteredCommands() {
  static std::vector<CommandEntry> commands;
  return commands;
}

}  // namespace bootsim

int main(int argc, char **argv) {
  CLI::App app{"bootsim: simulated boots of the firmware drivers", "bootsim"};
  app.require_subcommand(1);
  std::vector<bootsim::CommandEntry> &commands = bootsim::RegisteredCommands();
  std::sort(commands.begin(), commands.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
  std::map<CLI::App *, bootsim::CommandAction> actions;
  for (bootsim::CommandEntry &entry : commands) {
    CLI::App *command = app.add_subcommand(entry.name, entry.description);
    actions[command] = entry.setup(*command);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    app.exit(e);
    return bootsim::UsageExitStatus;
  }
  for (CLI::App *chosen : app.get_subcommands()) {
    auto it = actions.find(chosen);
    if (it != actions.end() && it->second) return it->second();
  }
  return bootsim::UsageExitStatus;
}
