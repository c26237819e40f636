// Contracts between bootselect and the compatibility support side of the
// firmware: the legacy device order variables, the placeholder prefix of
// stored legacy options, the option ROM policy the legacy BIOS side calls
// and the platform's pre-discovery hook.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/protocol/pci_io.h"

// "LegacyDevOrder" and "OldLegacyDevOrder": records of a UINT32 BBS device
// type, a UINT16 length (2 + 2 per member) and the members' UINT16 BBS
// indexes. A member whose option is not active carries 0xFF in its high byte.
inline constexpr EFI_GUID LegacyDevOrderGuid = MakeGuid("A56074DB-65FE-45F7-BD21-2D2BDD8E9652");
inline constexpr UINTN LegacyDevOrderTypeSize = 4;
inline constexpr UINTN LegacyDevOrderLengthSize = 2;
inline constexpr UINTN LegacyDevOrderHeaderSize = LegacyDevOrderTypeSize + LegacyDevOrderLengthSize;
inline constexpr UINT16 LegacyDevOrderInactiveMark = 0xFF00;

// The vendor node that, with an end node behind it, precedes the path of a
// stored legacy option whose device was absent, so that nothing boots it.
inline constexpr EFI_GUID LegacyPlaceholderPrefixGuid = MakeGuid("99E275E7-75A0-4B37-A2E6-C5385E6C00CB");
inline constexpr UINTN LegacyPlaceholderPrefixSize = 24;

// ---------------------------------------------------------------- option ROM policy
// What the legacy BIOS side hands to ProcessLegacyRom for each legacy ROM
// it is about to run. Only PciIo and Launch are the policy's; the rest is
// the legacy BIOS side's own.
struct LegacyRomContext {
  EFI_PCI_IO_PROTOCOL *PciIo;
  UINT64 Reserved8;
  UINT8 Launch;  // nonzero on entry: to be launched; 0 or 1 on return
};
static_assert(offsetof(LegacyRomContext, PciIo) == 0);
static_assert(offsetof(LegacyRomContext, Launch) == 16);

using ProcessLegacyRomFunction = void(EFIAPI *)(LegacyRomContext *Context);

inline constexpr EFI_GUID RomPolicyByClassProtocolGuid = MakeGuid("542D6248-4198-4960-9F59-2384646D63B4");
struct RomPolicyByClassProtocol {
  EFI_STATUS(EFIAPI *CheckUefiRomByClass)(RomPolicyByClassProtocol *This, UINT8 BaseClass);
  ProcessLegacyRomFunction ProcessLegacyRom;
};
static_assert(sizeof(RomPolicyByClassProtocol) == 16);

inline constexpr EFI_GUID RomPolicyByHandleProtocolGuid = MakeGuid("DC14E697-775A-4C3B-A11A-EDC38E1BE3E6");
struct RomPolicyByHandleProtocol {
  EFI_STATUS(EFIAPI *CheckUefiRomByHandle)(RomPolicyByHandleProtocol *This, EFI_HANDLE Controller);
  ProcessLegacyRomFunction ProcessLegacyRom;
};
static_assert(sizeof(RomPolicyByHandleProtocol) == 16);

// ---------------------------------------------------------------- pre-discovery hook
// Produced by the platform; its second member is called without arguments
// just before the boot devices are collected. Nothing it returns is used.
inline constexpr EFI_GUID PreDiscoveryHookProtocolGuid = MakeGuid("9708ADB2-28B1-46F7-9A6C-E74497FA6679");
struct PreDiscoveryHookProtocol {
  void *Reserved0;
  EFI_STATUS(EFIAPI *BeforeDiscovery)();
};
static_assert(offsetof(PreDiscoveryHookProtocol, BeforeDiscovery) == 8);

// "RaidDriverBlockingStatus" (PlatformStateVariableGuid), one byte: nonzero
// while a blocking driver holds the RAID controllers.
inline constexpr UINTN RaidDriverBlockingStatusSize = 1;
