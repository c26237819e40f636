#include "sim/devices/xhci_registers.h"

#include <algorithm>
#include <cstring>

#include "hw/host/registry.h"

namespace sim::devices {
namespace {

constexpr uint32_t kUsbCmd = XhciRegisters::kCapLength + 0x00;
constexpr uint32_t kUsbSts = XhciRegisters::kCapLength + 0x04;
constexpr uint32_t kPageSize = XhciRegisters::kCapLength + 0x08;
constexpr uint32_t kLegacy = XhciRegisters::kExtendedCapabilities;  // USBLEGSUP, USBLEGCTLSTS
constexpr uint32_t kProtocol2 = XhciRegisters::kExtendedCapabilities + 0x10;
constexpr uint32_t kProtocol3 = XhciRegisters::kExtendedCapabilities + 0x30;
constexpr uint32_t kRuntime = 0x2000, kDoorbells = 0x3000;

constexpr uint32_t kCmdRunStop = 1u << 0, kCmdReset = 1u << 1;
constexpr uint32_t kStsHalted = 1u << 0;
constexpr uint32_t kBiosOwned = 1u << 16, kOsOwned = 1u << 24;

}  // namespace

XhciRegisters::XhciRegisters(uint64_t base, XhciParameters parameters)
    : base_(base), parameters_(parameters), regs_(kSize, 0) {
  PowerOn();
  hw::host::DeviceHandlers handlers{
      [this](uint64_t address, unsigned width) { return Read(address - base_, width); },
      [this](uint64_t address, unsigned width, uint64_t value) { Write(address - base_, width, value); }};
  claim_ = hw::host::Registry::Instance().ClaimMmio(base_, kSize, std::move(handlers), "xhci");
}

XhciRegisters::~XhciRegisters() {
  if (claim_) hw::host::Registry::Instance().Release(claim_);
}

void XhciRegisters::PowerOn() {
  std::fill(regs_.begin(), regs_.end(), 0);
  const auto &p = parameters_;
  SetDword(0x00, kCapLength | (0x0120u << 16));  // CAPLENGTH, HCIVERSION 1.2
  SetDword(0x04, p.maxSlots | (8u << 8) | (static_cast<uint32_t>(p.maxPorts) << 24));
  uint32_t spHi = (p.maxScratchpadBuffers >> 5) & 0x1F, spLo = p.maxScratchpadBuffers & 0x1F;
  SetDword(0x08, 0x1 | (0xFu << 4) | (spHi << 21) | (1u << 26) | (spLo << 27));
  SetDword(0x10, 0x1 | (p.contextSize64 ? 0x4u : 0) | ((kExtendedCapabilities / 4) << 16));
  SetDword(0x14, kDoorbells);
  SetDword(0x18, kRuntime);
  SetDword(kUsbSts, kStsHalted);
  SetDword(kPageSize, 0x1);  // 4 KiB pages
  // Legacy support: firmware owns the controller at power-on, SMIs enabled.
  SetDword(kLegacy, 0x01 | ((0x10 / 4) << 8) | kBiosOwned);
  SetDword(kLegacy + 4, 0x0000E011);
  uint32_t half = p.maxPorts / 2;
  SetDword(kProtocol2, 0x02 | ((0x20 / 4) << 8) | (0x00u << 16) | (0x02u << 24));
  SetDword(kProtocol2 + 4, 0x20425355);  // "USB "
  SetDword(kProtocol2 + 8, 1 | (half << 8));
  SetDword(kProtocol3, 0x02 | (0x10u << 16) | (0x03u << 24));
  SetDword(kProtocol3 + 4, 0x20425355);
  SetDword(kProtocol3 + 8, (half + 1) | ((p.maxPorts - half) << 8));
}

uint32_t XhciRegisters::Dword(uint32_t offset) const {
  uint32_t v;
  std::memcpy(&v, &regs_[offset], 4);
  return v;
}
void XhciRegisters::SetDword(uint32_t offset, uint32_t value) { std::memcpy(&regs_[offset], &value, 4); }

uint32_t XhciRegisters::WritableMask(uint32_t offset) const {
  if (offset < kCapLength) return 0;  // capability registers
  if (offset == kUsbSts || offset == kPageSize) return 0;
  if (offset == kLegacy) return kBiosOwned | kOsOwned;
  if (offset == kLegacy + 4) return 0xFFFFFFFF;
  if (offset >= kExtendedCapabilities && offset < kExtendedCapabilities + 0x100) return 0;
  return 0xFFFFFFFF;
}

uint64_t XhciRegisters::Read(uint64_t offset, unsigned width) const {
  if (width == 0 || width > 8 || offset > kSize - width) return ~0ull;
  uint64_t v = 0;
  std::memcpy(&v, &regs_[offset], width);
  return v;
}

void XhciRegisters::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (width == 0 || width > 8 || offset > kSize - width) return;
  // Byte by byte through the dword masks, so narrow and wide writes obey
  // the same rules.
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = static_cast<uint32_t>(offset + i);
    uint32_t dword = at & ~3u;
    uint8_t mask = static_cast<uint8_t>(WritableMask(dword) >> (8 * (at & 3)));
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    regs_[at] = static_cast<uint8_t>((regs_[at] & ~mask) | (byte & mask));
  }
  uint32_t cmd = Dword(kUsbCmd);
  if (cmd & kCmdReset) {
    // Host controller reset: operational registers back to defaults; the
    // reset bit clears itself when done.
    std::fill(regs_.begin() + kCapLength, regs_.begin() + kCapLength + 0x400, 0);
    SetDword(kPageSize, 0x1);
    cmd = 0;
  }
  SetDword(kUsbCmd, cmd);
  uint32_t sts = Dword(kUsbSts);
  SetDword(kUsbSts, (cmd & kCmdRunStop) ? (sts & ~kStsHalted) : (sts | kStsHalted));
}

}  // namespace sim::devices
