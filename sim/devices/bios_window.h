// The BIOS region as the processor sees it: decoded just below 4 GB (its top
// 16 MB at most) and read through a model of the processor's cache. A line,
// once read, keeps its bytes until CLFLUSH of that line or WBINVD, so a
// flash change that is not followed by an invalidation reads stale. With top
// swap on, the top block and the one below it trade places in the window.
//
//   sim::devices::BiosWindow window(spi);          // after the controller
//   hw::MmioRead8(0xFFFFFFF0);                     // fills the line
//   hw::FlushCacheLine(0xFFFFFFF0);                // next read sees the flash
//
// It also answers CPUID leaf 1 for the cache facts (CLFLUSH, line size).
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "sim/devices/spi_controller.h"

namespace sim::devices {

struct BiosWindowSpec {
  bool clflush = true;  // CPUID.1:EDX[19]
  uint32_t lineSize = 64;
  uint32_t topSwapBlock = 0x10000;
};

class BiosWindow {
 public:
  static constexpr uint64_t kTop = 0x100000000ull;
  static constexpr uint32_t kMaxWindow = 0x1000000;

  explicit BiosWindow(SpiController &controller, BiosWindowSpec spec = {});
  ~BiosWindow();
  BiosWindow(const BiosWindow &) = delete;
  BiosWindow &operator=(const BiosWindow &) = delete;

  uint64_t Base() const { return base_; }
  bool Claimed() const { return claim_ != 0; }
  // The flash linear address a window address shows (top swap applied).
  uint32_t LinearOf(uint64_t address) const;
  // Lines held, and reads served from a line that no longer matches the flash.
  size_t CachedLines() const { return lines_.size(); }
  uint64_t StaleReads() const { return staleReads_; }
  uint64_t Flushes() const { return flushes_; }
  uint64_t Invalidations() const { return invalidations_; }
  // Drops every line, as a reset does.
  void PowerOn() { lines_.clear(); }

 private:
  uint64_t Read(uint64_t address, unsigned width);

  SpiController &controller_;
  BiosWindowSpec spec_;
  uint64_t base_ = kTop;
  uint32_t biosLimit_ = 0;
  int claim_ = 0;
  std::map<uint64_t, std::array<uint8_t, 256>> lines_;
  uint64_t staleReads_ = 0, flushes_ = 0, invalidations_ = 0;
};

}  // namespace sim::devices
