// Whether the processor runs BIOS Guard: supported (MSR 0xCE bit 35) and
// enabled (MSR 0x110 bit 1).
#include "bootselect/update/spi_flash.h"
#include "hw/hw.h"

namespace bootselect {

namespace {

constexpr UINT32 PlatformInfoMsr = 0xCE;
constexpr UINT64 BiosGuardSupported = 1ull << 35;
constexpr UINT32 BiosGuardControlMsr = 0x110;
constexpr UINT64 BiosGuardEnable = 1ull << 1;

}  // namespace

BOOLEAN IsBiosGuardEnabled() {
  return (hw::ReadMsr(PlatformInfoMsr) & BiosGuardSupported) != 0 &&
         (hw::ReadMsr(BiosGuardControlMsr) & BiosGuardEnable) != 0;
}

}  // namespace bootselect
