// BIOS Guard as the platform has it: BiosGuardPlatformProtocol, whose record
// gives the buffer's address, its size in MB and the trigger I/O port, and
// the BIOS Guard module behind that port. A byte written to the port runs
// the block the caller copied into the buffer: the script area at B holds
// the block's header, script and data; the script's records
// (sim/image/bios_guard_package.h) erase and write the flash through the
// SPI controller, with the parts' own protection in force. BIOS Guard then
// leaves its status in the UINT32 at B and in the UINT32 at the start of
// the signature area (B + size MB - 0x28000): 0 when every record was
// carried out, otherwise the code of the first failure (nothing after it
// is done). Each run is recorded with the flash ranges it changed.
//
//   sim::components::BiosGuardPlatformModel bg(platform, spi, {.sizeMb = 1, .triggerPort = 0x880});
//   bg.Install();               // at every boot
//   bg.FailBlock(2);            // the third block run is refused, flash unchanged
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim/devices/spi_controller.h"
#include "zynboot/bios_guard_update.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct BiosGuardPlatformSpec {
  uint8_t sizeMb = 1;
  uint16_t triggerPort = 0x880;
};

class BiosGuardPlatformModel {
 public:
  // Status codes BIOS Guard leaves.
  static constexpr uint32_t kBadScript = 0x01;     // a record outside the block's data or the flash
  static constexpr uint32_t kFlashRefused = 0x02;  // the part refused (protected block)
  static constexpr uint32_t kRefused = 0x10;       // fault on demand: the block is refused unread

  BiosGuardPlatformModel(Platform &platform, devices::SpiController &controller, BiosGuardPlatformSpec spec = {});
  ~BiosGuardPlatformModel();
  BiosGuardPlatformModel(const BiosGuardPlatformModel &) = delete;
  BiosGuardPlatformModel &operator=(const BiosGuardPlatformModel &) = delete;

  // Publishes the protocol on a new handle.
  void Install();
  BiosGuardPlatformProtocol *Protocol() { return &protocol_; }
  uint8_t *Buffer() { return buffer_.data(); }

  // Faults: the run with this index (from 0) is refused; from this run on,
  // BIOS Guard leaves no status at all (the words stay as the caller copied).
  void FailBlock(unsigned run) { failRuns_.insert(run); }
  void LeaveNoStatus(unsigned fromRun) { silentFrom_ = fromRun; }

  struct Range {
    uint32_t address, length;
    bool erase;
  };
  struct Run {
    uint32_t status;
    std::vector<Range> changed;
  };
  const std::vector<Run> &Runs() const { return runs_; }

 private:
  void Trigger();
  uint32_t Execute(std::vector<Range> *changed);

  Platform &platform_;
  devices::SpiController &controller_;
  BiosGuardPlatformSpec spec_;
  std::vector<uint8_t> buffer_;
  BiosGuardBufferRecord record_{};
  BiosGuardPlatformProtocol protocol_{};
  int portClaim_ = 0;
  std::set<unsigned> failRuns_;
  unsigned silentFrom_ = ~0u;
  std::vector<Run> runs_;
};

}  // namespace sim::components
