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

// "NewOptionPolicy" (one byte, written by the setup user interface): where
// the options of newly found OS loaders go. 0 no change, 1 first, 2 last.
inline constexpr EFI_GUID NewOptionPolicyGuid = MakeGuid("69ECC1BE-A981-446D-8EB6-AF0E53D06CE8");

// The platform's default device-type order: a firmware-volume file holding
// a freeform sub-type section of DeviceTypeOrderSectionGuid whose data is
// the sub-type GUID, a UINT16 count and that many UINT16 device-type codes,
// highest priority first.
inline constexpr EFI_GUID DeviceTypeOrderFileGuid = MakeGuid("12BFCA88-7A2F-4AB5-9A5D-C40CA68BF75F");
inline constexpr EFI_GUID DeviceTypeOrderSectionGuid = MakeGuid("962BA95F-4704-478E-8E03-470951F0F99A");

// The firmware's default order of the present options, for consumers
// outside bootselect: UINT16 option numbers, and legacy device order
// records with every device listed as enabled.
inline constexpr EFI_GUID DefaultBootOrderGuid = MakeGuid("45CF35F6-0D6E-4D04-856A-0370A5B16F53");
inline constexpr EFI_GUID DefaultLegacyDevOrderGuid = MakeGuid("3C4EAD08-45AE-4315-8D15-A60EAA8CAF69");

// A USB policy protocol of the platform (optional). Its first member points
// to a record whose byte UsbPolicyModeOffset, when neither 0 nor 2, keeps
// legacy USB boot devices out even while "Setup" allows USB boot.
inline constexpr EFI_GUID UsbPolicyProtocolGuid = MakeGuid("5859CB76-6BEF-468A-BE2D-B3DD1A27F012");
inline constexpr UINTN UsbPolicyModeOffset = 1;
