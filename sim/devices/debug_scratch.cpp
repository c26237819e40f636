/*
 * Claims one byte of MMIO and serves it from value_, counting each read. The read handler captures
 * this, so the destructor releases the claim. Both handlers look up the platform at access time,
 * so without a current one reads still return the value and writes go unreported.
 */
#include "sim/devices/debug_scratch.h"

#include <fmt/format.h>

#include "hw/host/registry.h"
#include "sim/platform.h"
#include "zynboot/trace_hub.h"

namespace sim {

static_assert(DebugScratch::Address == DebugRouteScratchAddress);

DebugScratch::DebugScratch(uint8_t value) : value_(value) {
  hw::host::DeviceHandlers handlers;
  handlers.read = [this](uint64_t, unsigned) -> uint64_t {
    ++reads_;
    if (Platform *p = Platform::CurrentOrNull())
      p->Record("DebugScratch", fmt::format("read 0x{:02X}", value_), EFI_SUCCESS);
    return value_;
  };
  handlers.write = [](uint64_t, unsigned, uint64_t value) {
    if (Platform *p = Platform::CurrentOrNull())
      p->ReportMisuse(
          fmt::format("write of 0x{:X} to the debug route scratch byte, which earlier firmware owns", value));
  };
  claim_ = hw::host::Registry::Instance().ClaimMmio(Address, 1, std::move(handlers), "debug-scratch");
}

DebugScratch::~DebugScratch() {
  if (claim_ != 0) hw::host::Registry::Instance().Release(claim_);
}

}  // namespace sim
