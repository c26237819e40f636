// The memory-mapped registers of an xHCI controller (xHCI 1.2, chapter 5),
// decoded at the controller's BAR 0 through the hardware seam: capability
// registers, operational registers with Run/Stop and reset behaviour, and
// the extended capability list firmware walks (USB legacy support with its
// BIOS/OS ownership semaphores and SMI enables, supported protocol
// capabilities for USB 2 and USB 3.x ports, the debug capability).
#pragma once

#include <cstdint>
#include <vector>

namespace sim::devices {

struct XhciCapability {
  enum class Kind { LegacySupport, Protocol, Debug } kind = Kind::Protocol;
  uint8_t major = 3, minor = 0;  // protocols: the USB revision
  uint8_t firstPort = 1, portCount = 1;
};

// The defaults are the registers of QEMU's qemu-xhci device as firmware
// reads them (docs/qemu-xhci.md, tests/firmware/qemu-xhci-registers.txt): no
// legacy support capability, a USB 2.0 and a USB 3.0 protocol capability
// in the capability register block, 32-byte contexts, no scratchpads.
struct XhciParameters {
  uint8_t capLength = 0x40;
  uint16_t hciVersion = 0x0100;
  uint8_t maxSlots = 64;
  uint16_t maxInterrupters = 16;
  uint8_t maxPorts = 8;               // the first half USB 3, the second half USB 2
  uint16_t maxScratchpadBuffers = 0;  // 0..1023
  bool contextSize64 = false;         // HCCPARAMS1.CSZ
  uint32_t pageSize = 0x1;            // PAGESIZE: bit n set = 2^(n+12) bytes
  uint32_t hcsParams3 = 0;
  uint32_t hccParams2 = 0;
  // Empty: the default list (USB 2.0 and USB 3.0 protocols).
  // With noCapabilities, HCCPARAMS1 names no list at all.
  std::vector<XhciCapability> capabilities{};
  bool noCapabilities = false;
  uint32_t legacyControlAtPowerOn = 0x0000E011;  // USBLEGCTLSTS: SMI enables set
};

class XhciRegisters {
 public:
  static constexpr uint64_t kSize = 0x10000;
  // Where the extended capability list goes: the default list right after
  // the capability registers (as qemu-xhci places it), a configured one at
  // kExtendedCapabilities.
  static constexpr uint32_t kCapabilityRegistersEnd = 0x20;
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
  // Byte offset of the first extended capability; 0 when there is none.
  uint32_t CapabilitiesOffset() const { return capabilitiesEnd_ > capabilitiesStart_ ? capabilitiesStart_ : 0; }
  // Byte offset of the legacy support capability; 0 when there is none.
  uint32_t LegacySupportOffset() const { return legacy_; }
  const XhciParameters &Parameters() const { return parameters_; }

 private:
  uint32_t Dword(uint32_t offset) const;
  void SetDword(uint32_t offset, uint32_t value);
  // Bits of the dword at `offset` that firmware may change.
  uint32_t WritableMask(uint32_t offset) const;
  std::vector<XhciCapability> Capabilities() const;

  uint64_t base_;
  XhciParameters parameters_;
  std::vector<uint8_t> regs_;
  uint32_t legacy_ = 0;
  uint32_t capabilitiesStart_ = kExtendedCapabilities;
  uint32_t capabilitiesEnd_ = kExtendedCapabilities;
  int claim_ = 0;
};

}  // namespace sim::devices
