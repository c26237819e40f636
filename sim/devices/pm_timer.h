// The ACPI power-management timer: a free-running 24-bit counter at
// 3.579545 MHz, read as a 32-bit I/O port (the upper byte reads 0).
//
//   sim::PmTimer timer;                       // claims port 0x1808, wall time
//   sim::PmTimer timer(0x1808, [&] { return ns; });   // a clock the test drives
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

class PmTimer {
 public:
  static constexpr uint16_t DefaultPort = 0x1808;
  static constexpr uint64_t Frequency = 3579545;
  static constexpr uint32_t CounterMask = 0x00FFFFFF;

  // Nanoseconds since power-on.
  using Clock = std::function<uint64_t()>;

  explicit PmTimer(uint16_t port = DefaultPort, Clock clock = {});
  ~PmTimer();
  PmTimer(const PmTimer &) = delete;
  PmTimer &operator=(const PmTimer &) = delete;

  uint32_t Counter() const;
  uint64_t Reads() const { return reads_; }
  bool Claimed() const { return claim_ != 0; }

 private:
  uint64_t Read(uint64_t address, unsigned width);

  Clock clock_;
  int claim_ = 0;
  uint16_t port_;
  uint64_t reads_ = 0;
};

}  // namespace sim
