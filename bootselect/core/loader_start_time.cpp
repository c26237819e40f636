// RecordLoaderStartTime: stamps the OS-loader start-image time into the
// firmware basic boot performance table each time a loader starts.
#include "bootselect/core/boot_flow.h"
#include "hw/hw.h"

namespace bootselect {

namespace {

constexpr UINT32 FbptSignature = 0x54504246;  // "FBPT"
constexpr UINT16 FirmwareBasicBootRecordType = 2;
constexpr UINTN FbptFirstRecordTypeOffset = 8;
constexpr UINTN FbptLoaderStartImageOffset = 0x20;
constexpr UINTN StateFbptAddressOffset = 8;
constexpr UINTN StateMultiplierOffset = 0x10;
constexpr UINT64 TicksPerMicrosecondScale = 1000000;

template <typename T>
T ReadAt(UINT64 address) {
  T value;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): reads memory at a physical address
  common::CopyBytes(&value, reinterpret_cast<const void *>(static_cast<UINTN>(address)), sizeof(value));
  return value;
}

bool StateUsable(UINT64 stateAddress) {
  return stateAddress != 0 && ReadAt<UINT64>(stateAddress + StateFbptAddressOffset) != 0 &&
         ReadAt<UINT64>(stateAddress + StateMultiplierOffset) != 0;
}

// tsc * multiplier / 1e6 without letting the product wrap first.
UINT64 ScaleTicks(UINT64 ticks, UINT64 multiplier) {
  return (ticks / TicksPerMicrosecondScale) * multiplier +
         (ticks % TicksPerMicrosecondScale) * multiplier / TicksPerMicrosecondScale;
}

}  // namespace

void EFIAPI RecordLoaderStartTime(EFI_EVENT Event, void *Context) {
  (void)Event;
  (void)Context;
  DriverState &state = State();
  if (!StateUsable(state.PerformanceStateAddress)) {
    UINT64 address = 0;
    UINTN size = sizeof(address);
    UINT32 attributes = 0;
    EFI_RUNTIME_SERVICES *rt = RuntimeServices();
    if (EFI_ERROR(rt->GetVariable(u"FPDT_Volatile", &PlatformStateVariableGuid, &attributes, &size, &address)) ||
        size != sizeof(address)) {
      return;
    }
    // The address is written through, so only a value made during this boot
    // is trusted: a non-volatile one may have been left by an operating system.
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) return;
    state.PerformanceStateAddress = address;
    if (!StateUsable(address)) return;
  }
  UINT64 fbpt = ReadAt<UINT64>(state.PerformanceStateAddress + StateFbptAddressOffset);
  UINT64 multiplier = ReadAt<UINT64>(state.PerformanceStateAddress + StateMultiplierOffset);
  if (ReadAt<UINT32>(fbpt) != FbptSignature) return;
  if (ReadAt<UINT16>(fbpt + FbptFirstRecordTypeOffset) != FirmwareBasicBootRecordType) return;
  UINT64 stamp = ScaleTicks(hw::ReadTimeStampCounter(), multiplier);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the record lives at a physical address
  common::CopyBytes(reinterpret_cast<void *>(static_cast<UINTN>(fbpt + FbptLoaderStartImageOffset)), &stamp,
                    sizeof(stamp));
}

}  // namespace bootselect
