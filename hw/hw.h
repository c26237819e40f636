// The hardware seam: the only way driver code touches hardware. The firmware
// build executes the real instructions; the host build routes every access to
// the simulated devices registered in hw/host/registry.h.
#pragma once

#include "uefi/base.h"

namespace hw {

UINT8 IoRead8(UINT16 port);
UINT16 IoRead16(UINT16 port);
UINT32 IoRead32(UINT16 port);
void IoWrite8(UINT16 port, UINT8 value);
void IoWrite16(UINT16 port, UINT16 value);
void IoWrite32(UINT16 port, UINT32 value);

UINT8 MmioRead8(UINTN address);
UINT16 MmioRead16(UINTN address);
UINT32 MmioRead32(UINTN address);
UINT64 MmioRead64(UINTN address);
void MmioWrite8(UINTN address, UINT8 value);
void MmioWrite16(UINTN address, UINT16 value);
void MmioWrite32(UINTN address, UINT32 value);
void MmioWrite64(UINTN address, UINT64 value);

UINT64 ReadMsr(UINT32 index);
void WriteMsr(UINT32 index, UINT64 value);

struct CpuidResult {
  UINT32 Eax, Ebx, Ecx, Edx;
};
CpuidResult Cpuid(UINT32 leaf, UINT32 subleaf = 0);

UINT64 ReadTimeStampCounter();

// Cache maintenance: write back and drop the line holding an address
// (CLFLUSH), or every line of every cache (WBINVD).
void FlushCacheLine(UINTN address);
void WriteBackInvalidateCaches();

// Returns whether interrupts were enabled, for RestoreInterrupts.
bool DisableInterrupts();
void RestoreInterrupts(bool wereEnabled);
void CpuPause();

// Restores the interrupt flag when a critical section is left by any path.
class InterruptGuard {
 public:
  InterruptGuard() : wereEnabled_(DisableInterrupts()) {}
  ~InterruptGuard() { RestoreInterrupts(wereEnabled_); }
  InterruptGuard(const InterruptGuard &) = delete;
  InterruptGuard &operator=(const InterruptGuard &) = delete;

 private:
  bool wereEnabled_;
};

}  // namespace hw
