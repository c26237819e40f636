// The debug print over the trace hub.
#include "bootselect/platform/debug_print.h"

#include "bootselect/core/shared_services.h"
#include "common/unaligned.h"
#include "hw/hw.h"
#include "zynboot/trace_hub.h"

namespace bootselect {

namespace {

// The interrupt flag stays clear between the index and the data access: a
// handler that moves the index in between would make us read another byte.
BOOLEAN CmosWantsDebugOutput() {
  hw::InterruptGuard guard;
  hw::IoWrite8(ExtendedCmosIndexPort, DebugEnableCmosIndex);
  return hw::IoRead8(ExtendedCmosDataPort) == DebugEnableCmosValue ? TRUE : FALSE;
}

DebugTraceHandle *TraceHandle() {
  DriverState &state = State();
  if (state.DebugTrace != nullptr) return state.DebugTrace;
  if (BootServices() == nullptr) return nullptr;
  // Runtime pool: the handle outlives boot services, as the channel does.
  auto *platform = static_cast<DebugTracePlatformData *>(
      PoolAllocZeroedOfType(EfiRuntimeServicesData, sizeof(DebugTracePlatformData)));
  if (platform == nullptr) return nullptr;
  auto *handle =
      static_cast<DebugTraceHandle *>(PoolAllocZeroedOfType(EfiRuntimeServicesData, sizeof(DebugTraceHandle)));
  if (handle == nullptr) {
    PoolRelease(platform);
    return nullptr;
  }
  platform->Window = DebugPrintWindow;
  platform->Master = static_cast<UINT32>(DebugPrintMaster);
  platform->Channel = static_cast<UINT32>(DebugPrintChannel);
  handle->Header = DebugPrintHeader;
  handle->Origin = DebugPrintOriginGuid;
  handle->Platform = platform;
  state.DebugTrace = handle;
  return handle;
}

// The payload in the widest writes that fit, then the narrower ones for the
// remainder, so the channel sees every byte once and in order.
void WritePayload(UINT64 Data, const CHAR8 *Text, UINTN Length) {
  UINTN at = 0;
  for (; Length - at >= 8; at += 8) hw::MmioWrite64(Data, common::LoadUnaligned<UINT64>(Text + at));
  if (Length - at >= 4) {
    hw::MmioWrite32(Data, common::LoadUnaligned<UINT32>(Text + at));
    at += 4;
  }
  if (Length - at >= 2) {
    hw::MmioWrite16(Data, common::LoadUnaligned<UINT16>(Text + at));
    at += 2;
  }
  if (Length - at >= 1) hw::MmioWrite8(Data, static_cast<UINT8>(Text[at]));
}

void Emit(const DebugTraceHandle &Handle, const CHAR8 *Text, UINTN Length) {
  const UINT64 window = Handle.Platform->Window;
  const UINT64 data = window + TraceHubDataRegister;
  hw::MmioWrite32(window + TraceHubTimeStampedRegister, Handle.Header);
  hw::MmioWrite64(data, common::LoadUnaligned<UINT64>(&Handle.Origin));
  hw::MmioWrite64(data, common::LoadUnaligned<UINT64>(reinterpret_cast<const UINT8 *>(&Handle.Origin) + 8));
  hw::MmioWrite16(data, static_cast<UINT16>(Length));
  WritePayload(data, Text, Length);
  hw::MmioWrite32(window + TraceHubFlagRegister, 0);
}

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): a UEFI formatter; callers pass C variadic arguments by ABI
void EFIAPI DebugPrint(const CHAR8 *Format, ...) {
  CHAR8 text[DebugPrintBufferSize];
  VA_LIST arguments;
  VA_START(arguments, Format);
  // The engine cuts what does not fit, so the length always fits the
  // message's 16-bit length field.
  const UINTN length = common::PrintEngine(text, DebugPrintBufferSize, 0, Format, arguments);
  VA_END(arguments);
  if (!CmosWantsDebugOutput() || length == 0) return;
  if (!DebugRouteAllowsTraceHub(hw::MmioRead8(DebugRouteScratchAddress))) return;
  const DebugTraceHandle *handle = TraceHandle();
  if (handle == nullptr) return;
  Emit(*handle, text, length);
}

}  // namespace bootselect
