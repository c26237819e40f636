/*
 * Builds the default scenario from embedded text and files, which go to the scenario loader in
 * memory through its options.
 */
#include "boot_default_platform.h"

namespace bootsim {

std::optional<sim::scenario::Scenario> LoadDefaultPlatform(std::string *error) {
  sim::scenario::LoadOptions options;
  for (const auto &file : embedded::DefaultScenarioFiles())
    options.files[file.name] = std::vector<uint8_t>(file.data, file.data + file.size);
  auto scenario =
      sim::scenario::LoadScenarioText(std::string(embedded::DefaultScenarioText()), "default.toml", error, options);
  // Replaces the "default.toml" name the text was loaded under.
  if (scenario) scenario->path = DefaultPlatformName;
  return scenario;
}

}  // namespace bootsim
