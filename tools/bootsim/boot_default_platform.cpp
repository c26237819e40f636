#include "boot_default_platform.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace bootsim {

std::optional<sim::scenario::Scenario> LoadDefaultPlatform(std::string *error) {
  namespace fs = std::filesystem;
  // The loader reads files by path, so the embedded ones are laid out in a
  // private directory for as long as loading takes; everything it needs is
  // in memory afterwards.
  std::string pattern = (fs::temp_directory_path() / "bootsim-default-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    if (error) *error = "cannot make a temporary directory for the built-in default platform";
    return std::nullopt;
  }
  const fs::path dir = pattern;
  std::optional<sim::scenario::Scenario> scenario;
  bool written = true;
  for (const auto &file : embedded::DefaultScenarioFiles()) {
    fs::path path = dir / file.name;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data), static_cast<std::streamsize>(file.size));
    if (!out) {
      if (error) *error = "cannot write " + path.string();
      written = false;
      break;
    }
  }
  if (written) {
    scenario = sim::scenario::LoadScenarioText(std::string(embedded::DefaultScenarioText()),
                                               (dir / "default.toml").string(), error);
    if (scenario) scenario->path = DefaultPlatformName;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return scenario;
}

}  // namespace bootsim
