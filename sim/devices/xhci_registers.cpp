/*
 * Keeps an xHCI register block as a plain byte array and answers MMIO accesses from it. PowerOn
 * fills the array from the parameters and lays out the extended capability list; the registry
 * handlers then route accesses to Read and Write. Write filters each byte through WritableMask and
 * afterwards applies the effects of the reset and Run/Stop bits. The list bounds and legacy offset
 * recorded by PowerOn steer that mask, so PowerOn has to run before any access.
 */
#include "sim/devices/xhci_registers.h"

#include <algorithm>
#include <cstring>

#include "hw/host/registry.h"

namespace sim::devices {
namespace {

constexpr uint32_t kRuntime = 0x1000, kDoorbells = 0x2000;
// The value encodes 2^(n+1) entries, so 7 allows 256.
constexpr uint32_t kMaxPrimaryStreamArraySize = 7;  // HCCPARAMS1.MaxPSASize
constexpr uint32_t kCmdRunStop = 1u << 0, kCmdReset = 1u << 1;
constexpr uint32_t kStsHalted = 1u << 0;
constexpr uint32_t kBiosOwned = 1u << 16, kOsOwned = 1u << 24;
constexpr uint32_t kUsbSignature = 0x20425355;  // "USB "

// These sizes both place the next capability and form the next pointers, so they must be multiples
// of 4.
uint32_t CapabilityBytes(XhciCapability::Kind kind) {
  switch (kind) {
    case XhciCapability::Kind::LegacySupport:
      return 0x10;
    case XhciCapability::Kind::Protocol:
      return 0x10;  // no protocol speed IDs
    case XhciCapability::Kind::Debug:
      return 0x40;
  }
  return 0x10;
}

}  // namespace

XhciRegisters::XhciRegisters(uint64_t base, XhciParameters parameters)
    : base_(base), parameters_(std::move(parameters)), regs_(kSize, 0) {
  // Registers are filled before the range is claimed, since the handlers may be called from then
  // on.
  PowerOn();
  hw::host::DeviceHandlers handlers{
      [this](uint64_t address, unsigned width) { return Read(address - base_, width); },
      [this](uint64_t address, unsigned width, uint64_t value) { Write(address - base_, width, value); }};
  claim_ = hw::host::Registry::Instance().ClaimMmio(base_, kSize, std::move(handlers), "xhci");
}

XhciRegisters::~XhciRegisters() {
  // A claim of 0 means the range was not obtained, so there is nothing to release.
  if (claim_) hw::host::Registry::Instance().Release(claim_);
}

std::vector<XhciCapability> XhciRegisters::Capabilities() const {
  if (parameters_.noCapabilities) return {};
  if (!parameters_.capabilities.empty()) return parameters_.capabilities;
  // USB 3 ports first, the USB 2 protocol listed first, as qemu-xhci has them.
  const uint8_t usb3 = static_cast<uint8_t>(parameters_.maxPorts / 2);
  // With 8 ports, USB 3 gets ports 1 to 4 and USB 2 ports 5 to 8. With 7, USB 3 gets 1 to 3 and
  // USB 2 the larger share, 4 to 7.
  return {{XhciCapability::Kind::Protocol, 2, 0, static_cast<uint8_t>(usb3 + 1),
           static_cast<uint8_t>(parameters_.maxPorts - usb3)},
          {XhciCapability::Kind::Protocol, 3, 0, 1, usb3}};
}

void XhciRegisters::PowerOn() {
  std::fill(regs_.begin(), regs_.end(), 0);
  const auto &p = parameters_;
  const uint32_t op = p.capLength;
  SetDword(0x00, p.capLength | (static_cast<uint32_t>(p.hciVersion) << 16));
  SetDword(0x04, p.maxSlots | ((p.maxInterrupters & 0x7FFu) << 8) | (static_cast<uint32_t>(p.maxPorts) << 24));
  // Isochronous scheduling threshold 15, no event ring segment table limit.
  uint32_t spHi = (p.maxScratchpadBuffers >> 5) & 0x1F, spLo = p.maxScratchpadBuffers & 0x1F;
  // The 10-bit scratchpad count is split: the high five bits go to 25:21, the low five to 31:27. A
  // count of 33 gives 1 in each, so the register reads 0x0820000F.
  SetDword(0x08, 0xFu | (spHi << 21) | (spLo << 27));
  SetDword(0x0C, p.hcsParams3);
  auto caps = Capabilities();
  uint32_t listBytes = 0;
  for (const auto &c : caps) listBytes += CapabilityBytes(c.kind);
  // qemu-xhci's own list sits right after the capability registers; a
  // configured list, like a board's controller, further up.
  const bool qemuList = p.capabilities.empty() && kCapabilityRegistersEnd + listBytes <= p.capLength;
  // By default two 16-byte entries from 0x20 end exactly at capLength 0x40 and fit. A smaller
  // capLength sends the default list to 0x500 as well.
  capabilitiesStart_ = qemuList ? kCapabilityRegistersEnd : kExtendedCapabilities;
  // The pointer counts dwords from the base: 0x20 becomes 8, and 0 means no list.
  uint32_t xecp = caps.empty() ? 0 : capabilitiesStart_ / 4;
  SetDword(0x10, 0x1 | (p.contextSize64 ? 0x4u : 0) | (kMaxPrimaryStreamArraySize << 12) | (xecp << 16));
  SetDword(0x14, kDoorbells);
  SetDword(0x18, kRuntime);
  SetDword(0x1C, p.hccParams2);
  SetDword(op + 0x04, kStsHalted);
  SetDword(op + 0x08, p.pageSize);
  legacy_ = 0;
  uint32_t at = capabilitiesStart_;
  for (size_t i = 0; i < caps.size(); ++i) {
    const auto &c = caps[i];
    uint32_t size = CapabilityBytes(c.kind);
    // Next pointers are relative to the current entry and in dwords, 4 for a 16-byte one; 0 ends
    // the list.
    uint32_t next = i + 1 < caps.size() ? size / 4 : 0;
    switch (c.kind) {
      case XhciCapability::Kind::LegacySupport:
        // Firmware owns the controller at power-on.
        if (!legacy_) legacy_ = at;
        SetDword(at, 0x01 | (next << 8) | kBiosOwned);
        SetDword(at + 4, p.legacyControlAtPowerOn);
        break;
      case XhciCapability::Kind::Protocol:
        SetDword(at,
                 0x02 | (next << 8) | (static_cast<uint32_t>(c.minor) << 16) | (static_cast<uint32_t>(c.major) << 24));
        SetDword(at + 4, kUsbSignature);
        SetDword(at + 8, c.firstPort | (static_cast<uint32_t>(c.portCount) << 8));
        break;
      case XhciCapability::Kind::Debug:
        SetDword(at, 0x0A | (next << 8));
        break;
    }
    at += size;
  }
  capabilitiesEnd_ = at;
}

uint32_t XhciRegisters::Dword(uint32_t offset) const {
  uint32_t v;
  std::memcpy(&v, &regs_[offset], 4);
  return v;
}
void XhciRegisters::SetDword(uint32_t offset, uint32_t value) { std::memcpy(&regs_[offset], &value, 4); }

uint32_t XhciRegisters::WritableMask(uint32_t offset) const {
  const uint32_t op = parameters_.capLength;
  // In the capability list only the legacy support capability has bits
  // firmware may change: the two semaphores and USBLEGCTLSTS.
  if (legacy_ != 0 && offset == legacy_) return kBiosOwned | kOsOwned;
  // The legacy checks come first because the range checks below would make these dwords read-only.
  if (legacy_ != 0 && offset == legacy_ + 4) return 0xFFFFFFFF;
  if (offset < op) return 0;                                 // capability registers (and a list among them)
  if (offset == op + 0x04 || offset == op + 0x08) return 0;  // USBSTS, PAGESIZE
  if (offset >= capabilitiesStart_ && offset < capabilitiesEnd_) return 0;
  return 0xFFFFFFFF;
}

uint64_t XhciRegisters::Read(uint64_t offset, unsigned width) const {
  // Comparing against kSize - width cannot wrap, whereas offset + width could for a huge offset.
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
    // Picks the mask byte for this address. A one-byte write at legacy_ + 3 sees 0x01010000 >> 24
    // = 0x01, so only the OS semaphore bit can change.
    uint8_t mask = static_cast<uint8_t>(WritableMask(dword) >> (8 * (at & 3)));
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    regs_[at] = static_cast<uint8_t>((regs_[at] & ~mask) | (byte & mask));
  }
  const uint32_t op = parameters_.capLength;
  uint32_t cmd = Dword(op);
  // The cleared 0x400 bytes never reach a list at 0x500, since capLength is at most 0xFF.
  if (cmd & kCmdReset) {
    // Host controller reset: operational registers back to defaults; the
    // reset bit clears itself when done.
    std::fill(regs_.begin() + op, regs_.begin() + op + 0x400, 0);
    SetDword(op + 0x08, parameters_.pageSize);
    cmd = 0;
  }
  SetDword(op, cmd);
  uint32_t sts = Dword(op + 0x04);
  // USBSTS is masked against writes, so this is where the halted bit follows Run/Stop. After a
  // reset cmd is 0 and the controller shows as halted.
  SetDword(op + 0x04, (cmd & kCmdRunStop) ? (sts & ~kStsHalted) : (sts | kStsHalted));
}

}  // namespace sim::devices
