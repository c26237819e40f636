// The memory-mapped registers of an xHCI controller (xHCI 1.2, chapter 5),
// decoded at the controller's BAR 0 through the hardware seam: capability
// registers, operational registers with Run/Stop and reset behaviour, and
// the extended capabilities firmware walks (USB legacy support with its
// BIOS/OS ownership semaphores and SMI enables, and the supported protocol
// capabilities for USB 2 and USB 3 ports).
#pragma once

#include <cstdint>
#include <vector>

namespace sim::devices {

struct XhciParameters {
  uint8_t maxSlots = 64;
  uint8_t maxPorts = 16;  // the first half USB 2, the second half USB 3
  uint16_t maxScratchpadBuffers = 4;
  bool contextSize64 = true;  // HCCPARAMS1.CSZ
};

class XhciRegisters {
 public:
  static constexpr uint64_t kSize = 0x10000;
  static constexpr uint32_t kCapLength = 0x80;
  static constexpr uint32_t kExtendedCapabilities = 0x500;

  XhciRegisters(uint64_t base, XhciParameters parameters);
  ~XhciRegisters();
  XhciRegisters(const XhciRegisters &) = delete;
  XhciRegisters &operator=(const XhciRegisters &) = delete;

  bool Claimed() const { return claim_ != 0; }
  // Back to the power-on state, as at every boot.
  void PowerOn();

  uint64_t Read(uint64_t offset, unsigned width) const;
  void Write(uint64_t offset, unsigned width, uint64_t value);

 private:
  uint32_t Dword(uint32_t offset) const;
  void SetDword(uint32_t offset, uint32_t value);
  // Bits of the dword at `offset` that firmware may change.
  uint32_t WritableMask(uint32_t offset) const;

  uint64_t base_;
  XhciParameters parameters_;
  std::vector<uint8_t> regs_;
  int claim_ = 0;
};

}  // namespace sim::devices
