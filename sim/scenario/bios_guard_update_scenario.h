// What the [bios_guard_update] section of a scenario describes
// (docs/scenario.md): the firmware management instances, SMM communication
// with the update validation service, BIOS Guard's platform protocol and
// module on the [spi_flash] board, their faults, and the update tool image.
// bios_guard_update_section.h reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/components/bios_guard_platform.h"
#include "sim/devices/spi_controller.h"
#include "uefi/base.h"

namespace sim {
class Platform;
}

namespace sim::scenario {

struct BiosGuardUpdateScenario {
  std::vector<EFI_GUID> firmwareManagement;  // image types, in handle order
  bool smmCommunication = true;
  bool validation = true;  // the handler is registered
  std::optional<uint64_t> validationStatus;
  std::string validationKey;  // empty: the test key
  bool platformProtocol = true;
  components::BiosGuardPlatformSpec biosGuard;
  std::vector<unsigned> failBlocks;
  std::optional<unsigned> noStatusFrom;
  // The update tool: the firmware volume file or the image file (its bytes)
  // whose start runs it, and the package it hands to SetImage.
  std::optional<EFI_GUID> toolFile;
  std::vector<uint8_t> toolImage;
  std::vector<uint8_t> package;
};

// Builds the update side of the platform on the flash the [spi_flash]
// section built; the models live as long as the platform.
void ApplyBiosGuardUpdateSection(const BiosGuardUpdateScenario &section, Platform &platform,
                                 devices::SpiController &controller);

}  // namespace sim::scenario
