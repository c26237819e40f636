// The hardware seam on real hardware: each access is the instruction itself.
#include "hw/hw.h"

namespace hw {

// The volatile keeps the compiler from dropping or merging reads whose results look unused or
// repeated, since reading a port can itself change device state.
UINT8 IoRead8(UINT16 port) {
  UINT8 v;
  __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
UINT16 IoRead16(UINT16 port) {
  UINT16 v;
  __asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
UINT32 IoRead32(UINT16 port) {
  UINT32 v;
  __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void IoWrite8(UINT16 port, UINT8 value) { __asm__ __volatile__("outb %0, %1" : : "a"(value), "Nd"(port)); }
void IoWrite16(UINT16 port, UINT16 value) { __asm__ __volatile__("outw %0, %1" : : "a"(value), "Nd"(port)); }
void IoWrite32(UINT16 port, UINT32 value) { __asm__ __volatile__("outl %0, %1" : : "a"(value), "Nd"(port)); }

template <typename T>
static T MmioRead(UINTN address) {
  // The volatile access is made at exactly the width of T, so callers choose the register size
  // through the named wrappers. The address is dereferenced as it stands and must already be
  // mapped.
  return *reinterpret_cast<volatile T *>(address);
}
template <typename T>
static void MmioWrite(UINTN address, T value) {
  *reinterpret_cast<volatile T *>(address) = value;
}
UINT8 MmioRead8(UINTN a) { return MmioRead<UINT8>(a); }
UINT16 MmioRead16(UINTN a) { return MmioRead<UINT16>(a); }
UINT32 MmioRead32(UINTN a) { return MmioRead<UINT32>(a); }
UINT64 MmioRead64(UINTN a) { return MmioRead<UINT64>(a); }
void MmioWrite8(UINTN a, UINT8 v) { MmioWrite(a, v); }
void MmioWrite16(UINTN a, UINT16 v) { MmioWrite(a, v); }
void MmioWrite32(UINTN a, UINT32 v) { MmioWrite(a, v); }
void MmioWrite64(UINTN a, UINT64 v) { MmioWrite(a, v); }

// RDMSR splits the value over EDX:EAX. The high half is widened before the shift, because shifting
// a 32-bit value by 32 is undefined; hi 1 and lo 2 give 0x100000002.
UINT64 ReadMsr(UINT32 index) {
  UINT32 lo, hi;
  __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
  return (static_cast<UINT64>(hi) << 32) | lo;
}
void WriteMsr(UINT32 index, UINT64 value) {
  __asm__ __volatile__("wrmsr" : : "c"(index), "a"(static_cast<UINT32>(value)), "d"(static_cast<UINT32>(value >> 32)));
}

// ECX is loaded for every leaf, as some leaves select their data by it and would otherwise see a
// leftover value.
CpuidResult Cpuid(UINT32 leaf, UINT32 subleaf) {
  CpuidResult r;
  __asm__ __volatile__("cpuid" : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx) : "a"(leaf), "c"(subleaf));
  return r;
}

UINT64 ReadTimeStampCounter() {
  UINT32 lo, hi;
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<UINT64>(hi) << 32) | lo;
}

// The memory clobber stops the compiler from moving stores across the flush.
void FlushCacheLine(UINTN address) { __asm__ __volatile__("clflush (%0)" : : "r"(address) : "memory"); }
void WriteBackInvalidateCaches() { __asm__ __volatile__("wbinvd" : : : "memory"); }

// The flags are saved before CLI clears the interrupt flag, bit 9 (0x200), so the result tells the
// state on entry.
bool DisableInterrupts() {
  UINT64 flags;
  __asm__ __volatile__("pushfq; popq %0; cli" : "=r"(flags) : : "memory");
  return (flags & 0x200) != 0;
}
// A false argument leaves interrupts off, so an inner critical section does not enable them while
// an outer one still runs.
void RestoreInterrupts(bool wereEnabled) {
  if (wereEnabled) __asm__ __volatile__("sti" : : : "memory");
}
void CpuPause() { __asm__ __volatile__("pause"); }

}  // namespace hw
