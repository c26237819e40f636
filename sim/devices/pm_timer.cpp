/*
 * Derives the counter from the clock at each read instead of ticking, so no state advances between
 * reads; the port claim lasts as long as the object whose pointer its read handler holds.
 */
#include "sim/devices/pm_timer.h"

#include <chrono>

#include "hw/host/registry.h"

namespace sim {

namespace {

PmTimer::Clock WallClock() {
  auto start = std::chrono::steady_clock::now();
  return [start] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  };
}

}  // namespace

PmTimer::PmTimer(uint16_t port, Clock clock) : clock_(clock ? std::move(clock) : WallClock()), port_(port) {
  // The counter is a 32-bit register; byte and word reads see its low bytes.
  hw::host::DeviceHandlers handlers;
  handlers.read = [this](uint64_t address, unsigned width) { return Read(address, width); };
  handlers.write = [](uint64_t, unsigned, uint64_t) {};  // read-only: writes are dropped
  claim_ = hw::host::Registry::Instance().ClaimIo(port_, 4, std::move(handlers), "acpi-pm-timer");
}

PmTimer::~PmTimer() {
  if (claim_ != 0) hw::host::Registry::Instance().Release(claim_);
}

uint32_t PmTimer::Counter() const {
  // The product needs 128 bits: in 64 it would overflow after about 86 minutes of nanoseconds. One
  // second gives 3579545 ticks, and the mask wraps the count about every 4.7 seconds.
  unsigned __int128 ticks = static_cast<unsigned __int128>(clock_()) * Frequency / 1000000000u;
  return static_cast<uint32_t>(ticks) & CounterMask;
}

uint64_t PmTimer::Read(uint64_t address, unsigned width) {
  ++reads_;
  uint64_t value = Counter();
  unsigned shift = static_cast<unsigned>(address - port_) * 8;
  value >>= shift;
  // Width 8 is left out because a shift by 64 is undefined.
  if (width < 8) value &= (uint64_t{1} << (width * 8)) - 1;
  return value;
}

}  // namespace sim
