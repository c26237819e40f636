// The firmware's ASCII debug print: one MIPI SyS-T string message on the
// trace hub's software channel, when the platform asks for debug output.
#pragma once

#include "uefi/uefi.h"

namespace bootselect {

// What the print keeps between calls, allocated from runtime pool on the
// first message that goes out and kept for the platform's life.
struct DebugTracePlatformData {
  UINT64 Window;  // the channel's MMIO window
  UINT32 Master;
  UINT32 Channel;
  UINT8 Reserved[0x68 - 16];
};
static_assert(sizeof(DebugTracePlatformData) == 0x68);

struct DebugTraceHandle {
  UINT32 Header;
  UINT32 Reserved0;
  EFI_GUID Origin;
  DebugTracePlatformData *Platform;
  UINT8 Reserved[0x78 - 32];
};
static_assert(sizeof(DebugTraceHandle) == 0x78);

// Formats with the print engine (ASCII format and output) into
// DebugPrintBufferSize characters and emits the text; nothing when the text
// is empty, when extended CMOS byte 3 is not 1, when the route scratch byte
// does not name the trace hub, or when the trace handle cannot be had.
void EFIAPI DebugPrint(const CHAR8 *Format, ...);

}  // namespace bootselect
