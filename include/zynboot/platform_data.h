// Data other firmware components leave for bootselect: the platform's
// "Setup" variable and platform-state variables, and the HOBs and protocol
// read at start-up.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

// "Setup" is always read into a buffer of SetupVariableSize bytes; each
// reader names the byte offsets it uses.
inline constexpr EFI_GUID SetupVariableGuid = MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline constexpr UINTN SetupVariableSize = 4362;
// The boot delay in seconds; the connect-all step also skips its settle
// delay when it is set.
inline constexpr UINTN SetupBootDelayOffset = 0xDB7;

// Namespace of "JumperLockDown", "RaidDriverBlockingStatus" and the other
// platform-state variables.
inline constexpr EFI_GUID PlatformStateVariableGuid = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");

// When present, bootselect does not measure the time-stamp counter itself.
inline constexpr EFI_GUID TimerCalibrationHobGuid = MakeGuid("3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA");
// Looked up at start-up; its contents are not used.
inline constexpr EFI_GUID StartupProbeHobGuid = MakeGuid("8C7340EA-DE8B-4E06-A478-EC8B62D70A8B");

// The trusted-device information protocol: its first TrustedDeviceInfoSize
// bytes are copied at start-up.
inline constexpr EFI_GUID TrustedDeviceInfoProtocolGuid = MakeGuid("45DE9920-CD54-446A-A03C-22E6FBB451E4");
inline constexpr UINTN TrustedDeviceInfoSize = 13;
