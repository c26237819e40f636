// The chipset's console and graphics components as bootselect meets them:
// the variables it reads and writes around the consoles and the display,
// the vendor protocols of the trusted-device, console-phase and graphics
// platform drivers, and the HOBs the console hook looks at. The members
// nobody calls are kept as reserved slots so every called member sits at
// its index.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/guid.h"

// ---------------------------------------------------------------- variables
inline constexpr EFI_GUID PchSetupVariableGuid = MakeGuid("4570B7F1-ADE8-4943-8DC3-406472842384");
inline constexpr UINTN PchSetupVariableSize = 2189;
inline constexpr EFI_GUID SaSetupVariableGuid = MakeGuid("72C5E28C-7783-43A1-8767-FAD73FCCAFA4");
inline constexpr UINTN SaSetupVariableSize = 1528;
// Nonzero: the onboard display is cleared once it is connected.
inline constexpr UINTN SaSetupClearScreenOffset = 0x39;
// UINT32 graphics setting in "Setup", held to the platform's maximum.
inline constexpr UINTN SetupGopSettingOffset = 0xD79;

inline constexpr EFI_GUID TrustedDeviceVariableGuid = MakeGuid("1D5E9BBE-47BD-4C80-9956-938AAD65DC7E");
inline constexpr EFI_GUID GopOutputVariableGuid = MakeGuid("C143929C-BF5D-423B-999B-0F2DD2B61FF7");
inline constexpr EFI_GUID BootStateVariableGuid = MakeGuid("60B5E939-0FCF-4227-BA83-6BBED45BC0E3");

// ---------------------------------------------------------------- trusted devices
// Byte of the trusted-device information copy that holds the mode.
inline constexpr UINTN TrustedDeviceModeOffset = 7;

inline constexpr EFI_GUID TrustedDeviceServiceProtocolGuid = MakeGuid("6801ACDD-0EB2-48F7-BED9-8FABA3066E9D");
// Its members take no interface pointer.
struct TrustedDeviceServiceProtocol {
  void *Reserved0;
  BOOLEAN(EFIAPI *ConsoleConnectWanted)(UINT8 Mode);
  EFI_STATUS(EFIAPI *Configure)(UINT32 Base, UINT32 Length, UINT8 Mode, UINT8 Flags);
};
static_assert(offsetof(TrustedDeviceServiceProtocol, ConsoleConnectWanted) == 8);
static_assert(offsetof(TrustedDeviceServiceProtocol, Configure) == 16);
// The two values bootselect hands to Configure; what they mean is the
// trusted-device driver's business.
inline constexpr UINT32 TrustedDeviceConfigureBase = 0xFF0B2000;
inline constexpr UINT32 TrustedDeviceConfigureLength = 0x005A9000;

inline constexpr EFI_GUID TrustedConsolePathProtocolGuid = MakeGuid("919383DE-EBAC-4924-0194-5259E00D657A");
struct TrustedConsolePathProtocol {
  // *Path stays the protocol's; FALSE when it has none.
  BOOLEAN(EFIAPI *GetConsolePath)(EFI_DEVICE_PATH_PROTOCOL **Path);
  void *Reserved[8];
  BOOLEAN(EFIAPI *PathAvailable)();
};
static_assert(offsetof(TrustedConsolePathProtocol, PathAvailable) == 72);

// Handles carrying it are connected once trusted devices are supported.
inline constexpr EFI_GUID TrustedConnectProtocolGuid = MakeGuid("C88B0B6D-0DFC-49A7-9CB4-49074B4C3A78");
// Present: keyboard lookups are filtered while the consoles are connected.
inline constexpr EFI_GUID TrustedInputFilterProtocolGuid = MakeGuid("855A45B1-36B7-42C5-8997-ECECF81A479C");

// ---------------------------------------------------------------- console phases
inline constexpr EFI_GUID ConsolePhase2ProtocolGuid = MakeGuid("ADF318AE-99EC-468C-AA80-E91F5EA02AE0");
struct ConsolePhase2Protocol {
  void *Reserved[3];
  EFI_STATUS(EFIAPI *Phase2)(ConsolePhase2Protocol *This);
};
static_assert(offsetof(ConsolePhase2Protocol, Phase2) == 24);
inline constexpr EFI_GUID ConsolePhase2EventGroupGuid = MakeGuid("FCF26E41-BDA6-4633-B573-D4B80E6DD078");
// Installed with a NULL interface on a handle of its own.
inline constexpr EFI_GUID ConsolePhase6ProtocolGuid = MakeGuid("44B5984B-C182-4049-B4DF-9C01C8808BE7");

// Offsets are from the start of the HOB, its 24-byte GUID header included.
inline constexpr EFI_GUID ConsolePhase2WidthHobGuid = MakeGuid("DEA43DE2-756B-4B3B-751C-ADEB8DFF56A3");
inline constexpr UINTN ConsolePhase2WidthHobOffset = 0x19;
inline constexpr EFI_GUID ConsolePhase2EnableHobGuid = MakeGuid("992C52C8-BC01-4ECD-20BF-F957160E9EF7");
inline constexpr UINTN ConsolePhase2EnableHobOffset = 0x98;

// ---------------------------------------------------------------- graphics platform
inline constexpr EFI_GUID GopPlatformProtocolGuid = MakeGuid("6FF23F1D-877C-4B1B-93FC-F142B2EEA6A7");
struct GopPlatformProtocol {
  UINT32 Revision;
  EFI_STATUS(EFIAPI *GetMaximum)(GopPlatformProtocol *This, UINT32 *Maximum);
  EFI_STATUS(EFIAPI *GetCurrent)(GopPlatformProtocol *This, UINT32 *Current);
  EFI_STATUS(EFIAPI *SetCurrent)(GopPlatformProtocol *This, UINT32 Value);
};
static_assert(offsetof(GopPlatformProtocol, GetMaximum) == 8);
static_assert(offsetof(GopPlatformProtocol, SetCurrent) == 24);
// Written once the platform's graphics component has answered.
inline constexpr UINT8 GopPlatformDataValue[2] = {1, 0};

// ---------------------------------------------------------------- TPL_CALLBACK platform call
inline constexpr EFI_GUID PlatformTplCallbackProtocolGuid = MakeGuid("93598EAC-C62B-4DBB-9676-E05E8CC38444");
struct PlatformTplCallbackProtocol {
  void *Reserved0;
  EFI_STATUS(EFIAPI *Callback)(PlatformTplCallbackProtocol *This);
};
static_assert(offsetof(PlatformTplCallbackProtocol, Callback) == 8);
