// Controller access: the register base, the delay source, and the
// hardware-sequenced cycles every operation is built from. Cycle errors are
// not read: the read-back of each change is the only judge of a cycle.
#include "bootselect/core/startup.h"
#include "bootselect/update/spi_flash.h"
#include "hw/hw.h"

namespace bootselect {

namespace {

constexpr UINT32 PmTimerMask = 0x00FFFFFF;
constexpr UINT32 PmTimerSignBit = 0x00800000;
constexpr UINT32 LongInterval = 0x400000;
constexpr UINT32 LongIntervalShift = 22;
// A tick is 279 ns, far shorter than a port read: a counter that reads the
// same this many times in a row has stopped, and waiting on it would never end.
constexpr UINT32 TimerStallReads = 1000;

UINTN Base() { return gFlashPartOps.ControllerBase; }

void WaitTicks(UINT32 interval) {
  UINT32 now = hw::IoRead32(PmTimerPort) & PmTimerMask;
  UINT32 target = now + interval;
  UINT32 unchanged = 0;
  for (;;) {
    UINT32 current = hw::IoRead32(PmTimerPort) & PmTimerMask;
    if (((target - current) & PmTimerSignBit) != 0) return;
    if (current == now) {
      if (++unchanged == TimerStallReads) return;
    } else {
      unchanged = 0;
      now = current;
    }
  }
}

}  // namespace

UINTN RefreshBase() {
  gFlashPartOps.ControllerBase = hw::MmioRead32(SpiBarConfigAddress) & SpiBarMask;
  return gFlashPartOps.ControllerBase;
}

UINT8 SpiRead8(UINTN Offset) { return hw::MmioRead8(Base() + Offset); }
UINT16 SpiRead16(UINTN Offset) { return hw::MmioRead16(Base() + Offset); }
UINT32 SpiRead32(UINTN Offset) { return hw::MmioRead32(Base() + Offset); }
void SpiWrite8(UINTN Offset, UINT8 Value) { hw::MmioWrite8(Base() + Offset, Value); }
void SpiWrite16(UINTN Offset, UINT16 Value) { hw::MmioWrite16(Base() + Offset, Value); }
void SpiWrite32(UINTN Offset, UINT32 Value) { hw::MmioWrite32(Base() + Offset, Value); }

void MicroSecondDelay(UINT32 Microseconds) {
  UINT64 ticks = static_cast<UINT64>(Microseconds) * PmTimerFrequency / 1000000;
  WaitTicks(static_cast<UINT32>(ticks & (LongInterval - 1)));
  for (UINT64 n = ticks >> LongIntervalShift; n != 0; --n) WaitTicks(LongInterval);
}

void WaitCycleDone(BOOLEAN Hardware, BOOLEAN Software) {
  if (Hardware) {
    for (UINT32 polls = 0; polls < spi::PollLimit; ++polls) {
      if ((SpiRead8(spi::HwStatus) & (spi::HwCycleInProgress | spi::HwCycleDone)) != spi::HwCycleInProgress) break;
    }
    SpiWrite8(spi::HwStatus, spi::HwStatusClear);
  }
  if (Software) {
    for (UINT32 polls = 0; polls < spi::PollLimit; ++polls) {
      if ((SpiRead8(spi::SwStatus) & (spi::SwCycleInProgress | spi::SwCycleDone)) != spi::SwCycleInProgress) break;
    }
    SpiWrite8(spi::SwStatus, spi::SwStatusClear);
  }
}

void RunCycle(UINT32 Linear, UINT16 ControlWord) {
  WaitCycleDone(TRUE, TRUE);
  SpiWrite32(spi::Address, Linear);
  SpiWrite16(spi::HwControl, ControlWord);
  WaitCycleDone(TRUE, FALSE);
}

UINT8 ReadStatusRegister(UINT32 Address) {
  if (Address != 0) SpiWrite32(spi::Address, Address);
  SpiWrite16(spi::HwControl, spi::ReadStatusCycle);
  WaitCycleDone(TRUE, FALSE);
  return SpiRead8(spi::Data);
}

void WaitNotBusy() {
  for (UINT32 reads = 0; reads < spi::StatusReadLimit; ++reads) {
    if ((ReadStatusRegister(0) & spi::WriteInProgress) == 0) return;
  }
}

UINT32 ReadJedecId() {
  RefreshBase();
  SpiWrite32(spi::Address, 0);
  SpiWrite16(spi::HwControl, spi::JedecIdCycle);
  WaitCycleDone(TRUE, FALSE);
  MicroSecondDelay(10);
  return SpiRead32(spi::Data) & 0xFFFFFF;
}

BOOLEAN TopSwapActive() {
  return (hw::MmioRead8(LpcBiosControlAddress) & TopSwapStatusBit) != 0 &&
         (hw::MmioRead8(SpiBiosControlAddress) & TopSwapStatusBit) != 0;
}

}  // namespace bootselect
