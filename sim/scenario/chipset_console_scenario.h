// The chipset console and graphics components a scenario may add:
// [gop_platform], [trusted_devices], [console_phase] and
// [platform_tpl_callback] (sim/scenario/chipset_console_section.h).
#pragma once

#include <optional>

#include "sim/components/console_phase.h"
#include "sim/components/gop_platform.h"
#include "sim/components/trusted_devices.h"

namespace sim::scenario {

struct ChipsetConsoleScenario {
  std::optional<components::GopPlatformSettings> gopPlatform;
  std::optional<components::TrustedDeviceSettings> trustedDevices;
  std::optional<components::ConsolePhaseSettings> consolePhase;
  bool platformTplCallback = false;
};

}  // namespace sim::scenario
