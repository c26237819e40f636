// The trace hub's software trace channels and the MIPI SyS-T message form
// the boot driver's debug print writes into them; the host's trace hub model
// decodes the same layout. Also the two bytes other firmware leaves to say
// whether debug output is wanted.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

// Each software channel has a 64-byte MMIO window; masters have 128 channels.
inline constexpr UINT64 TraceHubSoftwareBase = 0xFE1E0000;
inline constexpr UINT64 TraceHubChannelsPerMaster = 128;
inline constexpr UINT64 TraceHubWindowSize = 64;

constexpr UINT64 TraceHubChannelAddress(UINT64 Master, UINT64 Channel) {
  return TraceHubSoftwareBase + (Master * TraceHubChannelsPerMaster + Channel) * TraceHubWindowSize;
}

// Registers of a channel window.
inline constexpr UINT64 TraceHubDataRegister = 0x00;         // D8/D16/D32/D64 by access width
inline constexpr UINT64 TraceHubTimeStampedRegister = 0x10;  // D32 with a time stamp: opens a message
inline constexpr UINT64 TraceHubFlagRegister = 0x30;         // closes the message

// SyS-T message header fields.
inline constexpr UINT32 SysTTypeMask = 0xF;
inline constexpr UINT32 SysTTypeString = 2;
inline constexpr UINT32 SysTSeverityShift = 4;
inline constexpr UINT32 SysTSeverityMask = 0x7;
inline constexpr UINT32 SysTHasLocation = 1u << 8;
inline constexpr UINT32 SysTHasLength = 1u << 9;
inline constexpr UINT32 SysTHasChecksum = 1u << 10;
inline constexpr UINT32 SysTHasTimestamp = 1u << 11;
inline constexpr UINT32 SysTUnitShift = 12;
inline constexpr UINT32 SysTUnitMask = 0xF;
inline constexpr UINT32 SysTModuleShift = 16;
inline constexpr UINT32 SysTModuleMask = 0x7F;
inline constexpr UINT32 SysTHasGuid = 1u << 23;
inline constexpr UINT32 SysTSubTypeShift = 24;
inline constexpr UINT32 SysTSubTypeMask = 0x3F;

// The debug print's channel and message: a string of sub-type 1, severity 4,
// every module bit set, with the origin GUID and the payload length.
inline constexpr UINT64 DebugPrintMaster = 72;
inline constexpr UINT64 DebugPrintChannel = 14;
inline constexpr UINT64 DebugPrintWindow = TraceHubChannelAddress(DebugPrintMaster, DebugPrintChannel);
static_assert(DebugPrintWindow == 0xFE270380);
inline constexpr UINT32 DebugPrintHeader = 0x01FF0242;
static_assert((DebugPrintHeader & SysTTypeMask) == SysTTypeString);
static_assert((DebugPrintHeader >> SysTSubTypeShift & SysTSubTypeMask) == 1);
static_assert((DebugPrintHeader >> SysTSeverityShift & SysTSeverityMask) == 4);
static_assert((DebugPrintHeader >> SysTModuleShift & SysTModuleMask) == SysTModuleMask);
static_assert((DebugPrintHeader & (SysTHasGuid | SysTHasLength)) == (SysTHasGuid | SysTHasLength));
inline constexpr EFI_GUID DebugPrintOriginGuid = MakeGuid("8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF");
// Characters of one debug print, the terminator included.
inline constexpr UINTN DebugPrintBufferSize = 256;

// Extended CMOS: index at port 0x72, data at 0x73. Byte 3 is 1 when the
// platform wants debug output.
inline constexpr UINT16 ExtendedCmosIndexPort = 0x72;
inline constexpr UINT16 ExtendedCmosDataPort = 0x73;
inline constexpr UINT8 DebugEnableCmosIndex = 3;
inline constexpr UINT8 DebugEnableCmosValue = 1;

// The chipset scratch byte that says where debug output may go: bit 0 set
// and bits 2:1 equal to 2 or 3 name the trace hub; 0xFF is a bus that
// nobody answers.
inline constexpr UINT64 DebugRouteScratchAddress = 0xFE1000E8;

constexpr bool DebugRouteAllowsTraceHub(UINT8 Scratch) {
  return Scratch != 0xFF && (Scratch & 1) != 0 && ((Scratch >> 1) & 3) >= 2;
}
