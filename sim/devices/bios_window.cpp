/*
 * Serves memory reads of the flash window from a map of cached lines, filled from the SPI
 * controller on a miss. The constructor sizes the window from the BIOS region and hooks the MMIO
 * range, the CPUID answer and the cache-flush handlers into the host registry. These handlers
 * capture this, so the destructor has to unhook them.
 */
#include "sim/devices/bios_window.h"

#include "hw/host/registry.h"

namespace sim::devices {

BiosWindow::BiosWindow(SpiController &controller, BiosWindowSpec spec) : controller_(controller), spec_(spec) {
  // Line addresses are found by masking and a line is stored in 256 bytes, so the size must be a
  // power of two up to 256; 48, for one, gives 48 & 47 = 32 and falls back to 64.
  if (spec_.lineSize == 0 || spec_.lineSize > 256 || (spec_.lineSize & (spec_.lineSize - 1)) != 0) spec_.lineSize = 64;
  auto region = controller_.BiosRegion();
  uint32_t span = 0;
  if (region) {
    biosLimit_ = region->limit;
    span = region->limit - region->base + 1;
  } else if (controller_.TotalSize() != 0) {
    // Without a descriptor the whole flash is the BIOS.
    biosLimit_ = controller_.TotalSize() - 1;
    span = controller_.TotalSize();
  }
  if (span > kMaxWindow) span = kMaxWindow;
  auto &registry = hw::host::Registry::Instance();
  if (span != 0) {
    // A full 16 MB span puts the base at 0xFF000000.
    base_ = kTop - span;
    hw::host::DeviceHandlers handlers{[this](uint64_t a, unsigned w) { return Read(a, w); },
                                      [](uint64_t, unsigned, uint64_t) {}};  // flash is not written by stores
    claim_ = registry.ClaimMmio(base_, span, std::move(handlers), "bios-window");
  }
  registry.SetCpuid([this](uint32_t leaf, uint32_t, uint32_t out[4]) {
    if (leaf != 1) return;
    // EBX bits 15:8 give the line size in units of 8 bytes: 64 becomes 8, stored as 0x800.
    out[1] = (spec_.lineSize / 8) << 8;
    out[3] = spec_.clflush ? 1u << 19 : 0;
  });
  hw::host::Registry::CacheHandlers cache;
  cache.flushLine = [this](uint64_t address) {
    ++flushes_;
    lines_.erase(address & ~static_cast<uint64_t>(spec_.lineSize - 1));
  };
  cache.invalidateAll = [this] {
    ++invalidations_;
    lines_.clear();
  };
  registry.SetCacheHandlers(std::move(cache));
}

BiosWindow::~BiosWindow() {
  auto &registry = hw::host::Registry::Instance();
  if (claim_ != 0) registry.Release(claim_);
  registry.SetCpuid(nullptr);
  registry.SetCacheHandlers({});
}

uint32_t BiosWindow::LinearOf(uint64_t address) const {
  uint64_t below = kTop - 1 - address;  // bytes below the top
  // With 64 KB blocks, 0xFFFFFFF0 is 0xF below the top and maps to 0x1000F below biosLimit_.
  if (controller_.TopSwap()) {
    if (below < spec_.topSwapBlock) {
      below += spec_.topSwapBlock;
    } else if (below < 2ull * spec_.topSwapBlock) {
      below -= spec_.topSwapBlock;
    }
  }
  return static_cast<uint32_t>(biosLimit_ - below);
}

uint64_t BiosWindow::Read(uint64_t address, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint64_t at = address + i;
    if (at >= kTop) break;
    uint64_t line = at & ~static_cast<uint64_t>(spec_.lineSize - 1);
    auto it = lines_.find(line);
    if (it == lines_.end()) {
      std::array<uint8_t, 256> bytes{};
      for (uint32_t b = 0; b < spec_.lineSize; ++b) bytes[b] = controller_.PeekLinear(LinearOf(line + b));
      it = lines_.emplace(line, bytes).first;
    }
    uint8_t byte = it->second[at - line];
    // Counted per byte, and a top-swap change after the fill can also make a held byte stale.
    if (byte != controller_.PeekLinear(LinearOf(at))) ++staleReads_;
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

}  // namespace sim::devices
