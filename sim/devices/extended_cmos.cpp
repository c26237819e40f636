/*
 * Claims the index and data ports for the object's lifetime and serves them from a byte array,
 * tracing data accesses when a platform exists.
 */
#include "sim/devices/extended_cmos.h"

#include <fmt/format.h>

#include "hw/host/registry.h"
#include "sim/platform.h"

namespace sim {

ExtendedCmos::ExtendedCmos() {
  hw::host::DeviceHandlers handlers;
  handlers.read = [this](uint64_t port, unsigned width) { return Read(port, width); };
  handlers.write = [this](uint64_t port, unsigned width, uint64_t value) { Written(port, width, value); };
  claim_ = hw::host::Registry::Instance().ClaimIo(IndexPort, 2, std::move(handlers), "extended-cmos");
}

ExtendedCmos::~ExtendedCmos() {
  // The handlers capture this, so the claim must not outlast the object.
  if (claim_ != 0) hw::host::Registry::Instance().Release(claim_);
}

// Both ports are a byte wide; the index reads back what was written.
uint64_t ExtendedCmos::Read(uint64_t port, unsigned) {
  if (port == IndexPort) return index_;
  ++reads_;
  const uint8_t value = bytes_[index_];
  if (Platform *p = Platform::CurrentOrNull())
    p->Record("ExtendedCmos", fmt::format("read byte {} = 0x{:02X}", index_, value), EFI_SUCCESS);
  return value;
}

void ExtendedCmos::Written(uint64_t port, unsigned, uint64_t value) {
  if (port == IndexPort) {
    // Dropping bit 7 keeps the index inside the array: 0x83 selects byte 3, and 3 is also what the
    // index port reads back.
    index_ = static_cast<uint8_t>(value & (Size - 1));
    return;
  }
  // Only the low 8 bits of a wider write are kept.
  bytes_[index_] = static_cast<uint8_t>(value);
  if (Platform *p = Platform::CurrentOrNull())
    p->Record("ExtendedCmos", fmt::format("write byte {} = 0x{:02X}", index_, bytes_[index_]), EFI_SUCCESS);
}

}  // namespace sim
