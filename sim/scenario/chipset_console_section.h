// Readers of the chipset console and graphics component sections, and the
// one place the machine builds those components from them.
#pragma once

#include <memory>
#include <vector>

#include "sim/scenario/scenario_reader.h"

namespace sim {
class Platform;
class HobBuilder;
}  // namespace sim

namespace sim::scenario {

namespace detail {
void ReadGopPlatform(const Reader &r, const toml::table &root, Scenario &out);
void ReadTrustedDevices(const Reader &r, const toml::table &root, Scenario &out);
void ReadConsolePhase(const Reader &r, const toml::table &root, Scenario &out);
void ReadPlatformTplCallback(const Reader &r, const toml::table &root, Scenario &out);
}  // namespace detail

// The components of a scenario's sections; they install their protocols at
// every boot for as long as this object lives.
class ChipsetConsoleComponents {
 public:
  ChipsetConsoleComponents(const ChipsetConsoleScenario &spec, Platform &platform);
  ~ChipsetConsoleComponents();
  // The HOBs the console component finds at every boot.
  void AddHobs(HobBuilder &hobs) const;

 private:
  std::vector<std::shared_ptr<void>> components_;
  std::shared_ptr<void> consolePhase_;
};

}  // namespace sim::scenario
