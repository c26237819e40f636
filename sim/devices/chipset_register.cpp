/*
 * Emulates a four-byte I/O register by claiming its ports in the host registry, with handlers that
 * read and update value_. Accesses narrower than the register are shifted to their byte lanes, and
 * the claim is released on destruction because the handlers capture this.
 */
#include "sim/devices/chipset_register.h"

#include <fmt/format.h>

#include <algorithm>

#include "hw/host/registry.h"
#include "sim/platform.h"

namespace sim {

ChipsetRegister::ChipsetRegister(uint32_t value, uint16_t port) : value_(value), port_(port) {
  hw::host::DeviceHandlers handlers;
  handlers.read = [this](uint64_t address, unsigned width) { return Read(address, width); };
  handlers.write = [this](uint64_t address, unsigned width, uint64_t v) { Written(address, width, v); };
  claim_ = hw::host::Registry::Instance().ClaimIo(port_, 4, std::move(handlers), "chipset-register");
}

ChipsetRegister::~ChipsetRegister() {
  if (claim_ != 0) hw::host::Registry::Instance().Release(claim_);
}

// Byte and word accesses reach the lanes of the register they address.
uint64_t ChipsetRegister::Read(uint64_t address, unsigned width) {
  ++reads_;
  // A byte read at port_ + 1 shifts by 8 and returns bits 15:8.
  uint64_t v = value_ >> ((address - port_) * 8);
  if (width < 4) v &= (uint64_t{1} << (width * 8)) - 1;
  return v;
}

void ChipsetRegister::Written(uint64_t address, unsigned width, uint64_t value) {
  const unsigned shift = static_cast<unsigned>(address - port_) * 8;
  // Clips a write that runs past the register: a word at port_ + 3 has shift 24 and keeps 8 bits.
  const unsigned bits = std::min(width * 8, 32u - shift);
  // A byte at port_ + 2 gives 0x00FF0000. The full width is a separate case because shifting a
  // 32-bit value by 32 is undefined.
  const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ((uint32_t{1} << bits) - 1) << shift;
  const uint32_t before = value_;
  value_ = (value_ & ~mask) | (static_cast<uint32_t>(value << shift) & mask);
  writes_.push_back({width, value_});
  if (Platform *p = Platform::CurrentOrNull())
    p->Record("ChipsetRegister", fmt::format("port 0x{:04X}: 0x{:08X} -> 0x{:08X}", port_, before, value_),
              EFI_SUCCESS);
}

}  // namespace sim
