// The built-in default platform: examples/default.toml and the signed
// loaders and db it names, compiled into bootsim at build time and read by
// the same scenario loader as any other file, so the two cannot drift.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/scenario/scenario.h"

namespace bootsim {

namespace embedded {
struct EmbeddedFile {
  const char *name;  // relative to the scenario file
  const unsigned char *data;
  size_t size;
};
std::string_view DefaultScenarioText();
std::span<const EmbeddedFile> DefaultScenarioFiles();
}  // namespace embedded

inline constexpr const char *DefaultPlatformName = "built-in default platform (examples/default.toml)";

// nullopt with a message in *error (which would mean a broken build).
std::optional<sim::scenario::Scenario> LoadDefaultPlatform(std::string *error);

}  // namespace bootsim
