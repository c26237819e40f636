/*
 * Routes the seam's hardware calls to handlers that simulated devices have claimed. Each port,
 * MMIO or MSR access goes through the one shared Registry, which looks up the claim by address
 * space and address and calls its handler, or records the access as unclaimed. Time stamp, CPUID,
 * cache, pause and interrupt calls go to the same object but bypass the claims. Devices must claim
 * their ranges before code touches them, and Reset drops the claims along with the installed
 * handlers.
 */
#include <utility>

#include "hw/host/registry.h"
#include "hw/hw.h"

namespace hw::host {

Registry &Registry::Instance() {
  static Registry registry;
  return registry;
}

// Reads and writes of one kind share a space, so port 0x60 and MMIO address 0x60 never collide.
// MSR accesses take the default branch.
static int SpaceOf(AccessKind kind) {
  switch (kind) {
    case AccessKind::IoRead:
    case AccessKind::IoWrite:
      return 0;
    case AccessKind::MmioRead:
    case AccessKind::MmioWrite:
      return 1;
    default:
      return 2;
  }
}

// Refuses an empty range and one whose end wraps past 64 bits. Ranges are half-open: after a claim
// of 0x60 with length 4, one at 0x64 is accepted and one at 0x63 is refused.
int Registry::Add(int space, uint64_t base, uint64_t length, DeviceHandlers handlers, std::string owner) {
  if (length == 0 || base + length < base) return 0;
  for (const Claim &c : claims_)
    if (c.space == space && base < c.base + c.length && c.base < base + length) return 0;
  // Ids start at 1, which leaves 0 free to mean refusal.
  int id = nextId_++;
  claims_.push_back(Claim{id, space, base, length, std::move(handlers), std::move(owner)});
  return id;
}

// The sum is taken in 64 bits so it cannot wrap: base 0xFFFF with count 1 reaches 0x10000 and
// passes, count 2 is refused.
int Registry::ClaimIo(uint16_t base, uint32_t count, DeviceHandlers handlers, std::string owner) {
  if (static_cast<uint64_t>(base) + count > 0x10000) return 0;
  return Add(0, base, count, std::move(handlers), std::move(owner));
}
int Registry::ClaimMmio(uint64_t base, uint64_t length, DeviceHandlers handlers, std::string owner) {
  return Add(1, base, length, std::move(handlers), std::move(owner));
}
int Registry::ClaimMsr(uint32_t index, DeviceHandlers handlers, std::string owner) {
  return Add(2, index, 1, std::move(handlers), std::move(owner));
}

// An unknown id, including the 0 of a refused claim, removes nothing.
void Registry::Release(int id) {
  std::erase_if(claims_, [id](const Claim &c) { return c.id == id; });
}

// nextId_ carries on, so an id from before the reset cannot release a later claim.
void Registry::Reset() {
  claims_.clear();
  unclaimed_.clear();
  unclaimedCount_ = 0;
  cpuid_ = nullptr;
  tsc_ = nullptr;
  pause_ = nullptr;
  writeObserver_ = nullptr;
  cache_ = {};
  cacheLineFlushes_ = 0;
  cacheInvalidations_ = 0;
  tscFallback_ = 0;
  interruptsEnabled_ = true;
}

// Only the first address of an access is looked up. Comparing the offset with the length needs no
// end address, and Add's refusal of overlaps means at most one claim matches.
const Registry::Claim *Registry::Find(int space, uint64_t address) const {
  for (const Claim &c : claims_)
    if (c.space == space && address >= c.base && address - c.base < c.length) return &c;
  return nullptr;
}

// A claim without a read handler counts as unclaimed. The result is all ones for the width, 0xFFFF
// for 2 bytes; 8 bytes are handled apart because a shift by 64 is undefined.
uint64_t Registry::Read(AccessKind kind, uint64_t address, unsigned width) {
  ++accessCount_;
  const Claim *c = Find(SpaceOf(kind), address);
  if (c && c->handlers.read) return c->handlers.read(address, width);
  RecordUnclaimed(UnclaimedAccess{kind, address, width, 0});
  return width >= 8 ? ~0ull : ((1ull << (8 * width)) - 1);
}

// The observer sees unclaimed writes too, as it runs before the lookup.
void Registry::Write(AccessKind kind, uint64_t address, unsigned width, uint64_t value) {
  ++accessCount_;
  if (writeObserver_) writeObserver_(kind, address, width, value);
  const Claim *c = Find(SpaceOf(kind), address);
  if (c && c->handlers.write) {
    c->handlers.write(address, width, value);
    return;
  }
  RecordUnclaimed(UnclaimedAccess{kind, address, width, value});
}

// The count goes on after the record list is full.
void Registry::RecordUnclaimed(const UnclaimedAccess &access) {
  ++unclaimedCount_;
  if (unclaimed_.size() < MaxUnclaimedRecords) unclaimed_.push_back(access);
}

// Zeroed first, so without a handler every leaf reads as zero.
void Registry::Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  if (cpuid_) cpuid_(leaf, subleaf, out);
}

// Without a handler each call advances time by 1000, starting at 1000, so a loop waiting for a
// later time stamp still ends.
uint64_t Registry::Tsc() {
  ++accessCount_;
  if (tsc_) return tsc_();
  return tscFallback_ += 1000;
}

}  // namespace hw::host

namespace hw {
using host::AccessKind;
static host::Registry &R() { return host::Registry::Instance(); }

// The cast drops bits a handler returns beyond the access width.
UINT8 IoRead8(UINT16 p) { return static_cast<UINT8>(R().Read(AccessKind::IoRead, p, 1)); }
UINT16 IoRead16(UINT16 p) { return static_cast<UINT16>(R().Read(AccessKind::IoRead, p, 2)); }
UINT32 IoRead32(UINT16 p) { return static_cast<UINT32>(R().Read(AccessKind::IoRead, p, 4)); }
void IoWrite8(UINT16 p, UINT8 v) { R().Write(AccessKind::IoWrite, p, 1, v); }
void IoWrite16(UINT16 p, UINT16 v) { R().Write(AccessKind::IoWrite, p, 2, v); }
void IoWrite32(UINT16 p, UINT32 v) { R().Write(AccessKind::IoWrite, p, 4, v); }

UINT8 MmioRead8(UINTN a) { return static_cast<UINT8>(R().Read(AccessKind::MmioRead, a, 1)); }
UINT16 MmioRead16(UINTN a) { return static_cast<UINT16>(R().Read(AccessKind::MmioRead, a, 2)); }
UINT32 MmioRead32(UINTN a) { return static_cast<UINT32>(R().Read(AccessKind::MmioRead, a, 4)); }
UINT64 MmioRead64(UINTN a) { return R().Read(AccessKind::MmioRead, a, 8); }
void MmioWrite8(UINTN a, UINT8 v) { R().Write(AccessKind::MmioWrite, a, 1, v); }
void MmioWrite16(UINTN a, UINT16 v) { R().Write(AccessKind::MmioWrite, a, 2, v); }
void MmioWrite32(UINTN a, UINT32 v) { R().Write(AccessKind::MmioWrite, a, 4, v); }
void MmioWrite64(UINTN a, UINT64 v) { R().Write(AccessKind::MmioWrite, a, 8, v); }

UINT64 ReadMsr(UINT32 i) { return R().Read(AccessKind::MsrRead, i, 8); }
void WriteMsr(UINT32 i, UINT64 v) { R().Write(AccessKind::MsrWrite, i, 8, v); }

CpuidResult Cpuid(UINT32 leaf, UINT32 subleaf) {
  uint32_t out[4];
  R().Cpuid(leaf, subleaf, out);
  return CpuidResult{out[0], out[1], out[2], out[3]};
}
UINT64 ReadTimeStampCounter() { return R().Tsc(); }
void FlushCacheLine(UINTN address) { R().FlushCacheLine(address); }
void WriteBackInvalidateCaches() { R().InvalidateCaches(); }
bool DisableInterrupts() { return R().SetInterrupts(false); }
void RestoreInterrupts(bool wereEnabled) {
  if (wereEnabled) R().SetInterrupts(true);
}
void CpuPause() { R().Pause(); }
}  // namespace hw
