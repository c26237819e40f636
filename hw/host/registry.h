// Host side of the hardware seam: simulated devices claim I/O ports, MMIO
// ranges and MSRs here. An access that no device claimed is recorded (and
// reads float high, as on a real bus) so tests can assert there were none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hw::host {

enum class AccessKind { IoRead, IoWrite, MmioRead, MmioWrite, MsrRead, MsrWrite };

struct UnclaimedAccess {
  AccessKind kind;
  uint64_t address;  // port, physical address or MSR index
  unsigned width;    // bytes
  uint64_t value;    // written value (writes only)
};

// Read returns the value; width is 1, 2, 4 or 8 bytes.
using ReadHandler = std::function<uint64_t(uint64_t address, unsigned width)>;
using WriteHandler = std::function<void(uint64_t address, unsigned width, uint64_t value)>;

struct DeviceHandlers {
  ReadHandler read;
  WriteHandler write;
};

class Registry {
 public:
  static Registry &Instance();

  // Each claim returns an id usable with Release. Overlapping claims are
  // refused (returns 0), as two devices decoding one address is a platform bug.
  int ClaimIo(uint16_t base, uint32_t count, DeviceHandlers handlers, std::string owner);
  int ClaimMmio(uint64_t base, uint64_t length, DeviceHandlers handlers, std::string owner);
  int ClaimMsr(uint32_t index, DeviceHandlers handlers, std::string owner);
  void Release(int id);

  using CpuidHandler = std::function<void(uint32_t leaf, uint32_t subleaf, uint32_t out[4])>;
  void SetCpuid(CpuidHandler handler) { cpuid_ = std::move(handler); }
  using TscHandler = std::function<uint64_t()>;
  void SetTimeStampCounter(TscHandler handler) { tsc_ = std::move(handler); }

  // Cache maintenance instructions go to the processor's cache model; without
  // one they are only counted.
  struct CacheHandlers {
    std::function<void(uint64_t address)> flushLine;
    std::function<void()> invalidateAll;
  };
  void SetCacheHandlers(CacheHandlers handlers) { cache_ = std::move(handlers); }
  void FlushCacheLine(uint64_t address) {
    ++cacheLineFlushes_;
    if (cache_.flushLine) cache_.flushLine(address);
  }
  void InvalidateCaches() {
    ++cacheInvalidations_;
    if (cache_.invalidateAll) cache_.invalidateAll();
  }
  uint64_t CacheLineFlushes() const { return cacheLineFlushes_; }
  uint64_t CacheInvalidations() const { return cacheInvalidations_; }

  // Called on every pause instruction, so the platform can let time pass in
  // a spin loop and notice a processor that spins for ever.
  // Told of every write before the device sees it (host observers only).
  using WriteObserver = std::function<void(AccessKind kind, uint64_t address, unsigned width, uint64_t value)>;
  void SetWriteObserver(WriteObserver observer) { writeObserver_ = std::move(observer); }
  using PauseHandler = std::function<void()>;
  void SetPauseHandler(PauseHandler handler) { pause_ = std::move(handler); }
  void Pause() {
    if (pause_) pause_();
  }
  // Hardware accesses made so far: tells a loop polling a device from one
  // polling nothing.
  uint64_t AccessCount() const { return accessCount_; }

  // Drops every claim and record: a new simulated machine starts clean.
  void Reset();

  // The first accesses nobody claimed, in order; a driver polling an absent
  // device would otherwise grow this without bound. UnclaimedCount() counts
  // every one.
  const std::vector<UnclaimedAccess> &Unclaimed() const { return unclaimed_; }
  uint64_t UnclaimedCount() const { return unclaimedCount_; }
  void ClearUnclaimed() {
    unclaimed_.clear();
    unclaimedCount_ = 0;
  }
  static constexpr size_t MaxUnclaimedRecords = 1024;
  bool InterruptsEnabled() const { return interruptsEnabled_; }

  // Used by the seam's host implementation.
  uint64_t Read(AccessKind kind, uint64_t address, unsigned width);
  void Write(AccessKind kind, uint64_t address, unsigned width, uint64_t value);
  void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);
  uint64_t Tsc();
  bool SetInterrupts(bool enabled) {
    bool was = interruptsEnabled_;
    interruptsEnabled_ = enabled;
    return was;
  }

 private:
  struct Claim {
    int id;
    int space;  // 0 io, 1 mmio, 2 msr
    uint64_t base;
    uint64_t length;
    DeviceHandlers handlers;
    std::string owner;
  };
  int Add(int space, uint64_t base, uint64_t length, DeviceHandlers handlers, std::string owner);
  const Claim *Find(int space, uint64_t address) const;

  std::vector<Claim> claims_;
  void RecordUnclaimed(const UnclaimedAccess &access);

  std::vector<UnclaimedAccess> unclaimed_;
  uint64_t unclaimedCount_ = 0;
  CpuidHandler cpuid_;
  TscHandler tsc_;
  PauseHandler pause_;
  WriteObserver writeObserver_;
  CacheHandlers cache_;
  uint64_t cacheLineFlushes_ = 0;
  uint64_t cacheInvalidations_ = 0;
  uint64_t accessCount_ = 0;
  uint64_t tscFallback_ = 0;
  int nextId_ = 1;
  bool interruptsEnabled_ = true;
};

}  // namespace hw::host
