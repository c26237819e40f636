// The chipset SPI controller at PCI 0:31.5: BAR0 in memory-mapped
// configuration space (0xC0000000 + bus/device/function), its register file
// at BAR0, and one or two flash components behind it.
//
// Hardware sequencing (0x04 status, 0x06 control, 0x08 address, 0x10..0x4F
// data): a cycle stays in progress for `cyclePolls` reads of the status byte,
// then takes effect and sets done; done, cycle error and access error are
// write-1-to-clear. Status-register writes are refused while bit 11 of 0x04
// is set. Regions come from the descriptor in component 0 at power-on, as
// does the descriptor observability pair (0xB4/0xB8); a region the host may
// not touch gives an access error and changes nothing. Software sequencing
// (0xA0 status, 0xA1 control) runs opcodes of a menu (0xA8..0xAF, types at
// 0xA6) that a lock freezes. VSCC at 0xC4/0xC8 (bit 29 of 0xC4 reports the
// 64 KB erase and is read-only); the parameter table pair 0xCC/0xD4 serves
// the SFDP of component 0.
//
//   sim::devices::SpiFlashChip chip({...});
//   sim::devices::SpiController spi({}, {&chip});
//   hw::MmioWrite32(0xFE010008, 0); hw::MmioWrite16(0xFE010006, 0x020D);  // JEDEC ID
//
// Faults: a cycle that never completes, SFDP delivered one byte late on
// every cycle, SFDP cycles the controller does not run, region registers or
// observability dwords that disagree with the descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/flash_image.h"
#include "sim/devices/spi_flash_chip.h"

namespace sim::devices {

inline constexpr uint64_t kPciConfigBase = 0xC0000000;
inline constexpr uint64_t kSpiConfigAddress = kPciConfigBase + (31u << 15) + (5u << 12);  // 0xC00FD000
inline constexpr uint64_t kLpcBiosControlAddress = kPciConfigBase + (31u << 15) + 0xDC;   // 0xC00F80DC
inline constexpr uint32_t kBiosControlOffset = 0xDC;
inline constexpr uint8_t kTopSwapStatus = 0x10;

struct SpiControllerSpec {
  uint32_t barBase = 0xFE010000;
  uint16_t deviceId = 0x7A24;
  unsigned cyclePolls = 2;
  bool statusWritesDisabled = false;  // bit 11 of 0x04
  bool opcodeMenuLocked = false;
  bool erase64kAvailable = true;  // bit 29 of 0xC4
  bool topSwap = false;           // status in 0:31.0 and 0:31.5
  // Bit 31 of 0x00: region 1 is decoded from 0x6C, which holds this value.
  std::optional<uint32_t> altBiosRegion;
  uint16_t deniedRegions = 0;  // regions whose cycles give an access error
};

// What the controller did, in order; bootsim shows these.
struct SpiEvent {
  enum class Kind { JedecRead, SfdpRead, VsccWrite, StatusWrite, Erase4k, Erase64k, SoftwareOpcode, Refused };
  Kind kind;
  uint32_t address;
  uint32_t value;
  std::string Text() const;
};

class SpiController {
 public:
  SpiController(SpiControllerSpec spec, std::vector<SpiFlashChip *> components);
  ~SpiController();
  SpiController(const SpiController &) = delete;
  SpiController &operator=(const SpiController &) = delete;

  // Back to power-on: registers cleared, regions and observability taken
  // again from the descriptor.
  void PowerOn();
  bool Claimed() const { return claims_.size() == 3; }

  uint64_t Read(uint32_t offset, unsigned width);
  void Write(uint32_t offset, unsigned width, uint64_t value);

  // ---- host view
  uint32_t TotalSize() const;
  // Where component and offset of a linear address are; nullptr past the end.
  SpiFlashChip *ComponentOf(uint32_t linear, uint32_t *local) const;
  uint8_t PeekLinear(uint32_t linear) const;
  // Region 1 as the window decodes it (from 0x6C when bit 31 of 0x00 says so).
  std::optional<FlashRegion> BiosRegion() const;
  bool TopSwap() const { return spec_.topSwap; }
  uint32_t Register32(uint32_t offset) const;
  const std::vector<SpiEvent> &Events() const { return events_; }
  unsigned IgnoredGoWrites() const { return ignoredGo_; }
  // A write or an erase as another flash engine (the BIOS Guard module) does
  // it: write enable, the command, wait until the part is done.
  bool ProgramLinear(uint32_t linear, const uint8_t *data, uint32_t count);
  bool EraseLinear(uint32_t linear, uint32_t blockSize);

  // ---- faults
  void HangCycles(bool on) { hang_ = on; }
  void ShiftSfdp(bool on) { shiftSfdp_ = on; }
  void RefuseSfdpCycles(bool on) { refuseSfdp_ = on; }
  void OverrideRegion(unsigned index, uint32_t value) { regionOverrides_[index] = value; }
  void OverrideObservability(uint32_t selector, uint32_t value) { observabilityOverrides_[selector] = value; }

 private:
  struct Cycle {
    unsigned type = 0;
    unsigned count = 0;
    uint32_t address = 0;
  };
  uint32_t Get32(uint32_t offset) const;
  void Put32(uint32_t offset, uint32_t value);
  uint32_t ImageDword(uint32_t at) const;
  uint32_t Observe(uint32_t selector) const;
  void StoreByte(uint32_t offset, uint8_t value);
  void StartHardwareCycle();
  void CompleteHardwareCycle();
  void RunSoftwareCycle();
  bool RegionDenied(uint32_t linear) const;
  void Note(SpiEvent::Kind kind, uint32_t address, uint32_t value);
  uint64_t ConfigRead(uint64_t address, unsigned width) const;

  SpiControllerSpec spec_;
  std::vector<SpiFlashChip *> components_;
  std::array<uint8_t, 0x200> regs_{};
  bool descriptorValid_ = false;
  std::array<uint32_t, 16> regions_{};
  bool hwBusy_ = false;
  unsigned pollsLeft_ = 0;
  Cycle cycle_;
  bool swBusy_ = false;
  unsigned swPollsLeft_ = 0;
  unsigned ignoredGo_ = 0;
  bool hang_ = false, shiftSfdp_ = false, refuseSfdp_ = false;
  std::map<unsigned, uint32_t> regionOverrides_;
  std::map<uint32_t, uint32_t> observabilityOverrides_;
  std::vector<SpiEvent> events_;
  std::vector<int> claims_;
};

}  // namespace sim::devices
