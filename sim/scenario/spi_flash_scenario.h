// What the [spi_flash] section of a scenario describes (docs/scenario.md):
// the board's SPI controller, its flash chips and image, the BIOS Guard MSR
// bits, the SMM base protocol with the BIOS Guard flash service, and the
// faults asked for. spi_flash_section.h reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim/devices/cpu_msrs.h"
#include "sim/devices/spi_flash_board.h"

namespace sim {
class Platform;
}

namespace sim::scenario {

struct SpiFlashScenario {
  devices::SpiFlashBoardSpec board;
  bool biosGuard = true;
  enum class Smm { None, Outside, Inside } smm = Smm::None;
  bool biosGuardService = true;  // found by SmmLocateProtocol (inside SMM)
  std::optional<std::vector<std::pair<uint32_t, uint32_t>>> protectedRanges;
  // Faults.
  bool hangCycles = false, shiftSfdp = false, refuseSfdp = false;
  std::vector<std::pair<unsigned, uint32_t>> regionRegisters;  // (index, value) overriding the descriptor
  std::vector<std::pair<size_t, uint32_t>> neverErase;         // (chip, address)
  std::vector<size_t> ignore64kErase;                          // chips
};

// Builds the flash side of the platform; the models live as long as the
// platform and are powered on again at every boot. Returns the controller
// (nullptr when the board could not be built) for the models that write
// the flash too.
devices::SpiController *ApplySpiFlashSection(const SpiFlashScenario &section, Platform &platform, CpuMsrs &msrs);

}  // namespace sim::scenario
