// Names of the boot options this firmware creates: a UEFI prefix, the name
// from the first source that knows the device, and a partition suffix.
#pragma once

#include "bootselect/options/boot_option_list.h"

namespace bootselect {

// Composition buffer, in characters including the NUL.
inline constexpr UINTN OptionNameCapacity = 1024;

// Composes the name into a new Description (the caller releases an earlier
// one first); its length in characters, 0 when none could be stored.
UINTN SetOptionName(BootOption *Option);

// A name source writes at most Room - 1 characters and a NUL at Buffer and
// returns the characters written; 0 means it knows no name.
using OptionNameSource = UINTN (*)(const BootOption *Option, CHAR16 *Buffer, UINTN Room);
UINTN NameFromController(const BootOption *Option, CHAR16 *Buffer, UINTN Room);
UINTN NameFromBbsEntry(const BootOption *Option, CHAR16 *Buffer, UINTN Room);
UINTN NameFromDevicePath(const BootOption *Option, CHAR16 *Buffer, UINTN Room);
UINTN NameFromOptionPath(const BootOption *Option, CHAR16 *Buffer, UINTN Room);

// The whole disk a partition handle lies on; Handle itself when it is no
// partition or the disk cannot be found.
EFI_HANDLE FindWholeDisk(EFI_HANDLE Handle);
// The handle of the MAC node on Handle's path and the IP version and HTTP
// use behind it; Handle unchanged (outputs untouched) when there is none.
EFI_HANDLE FindNetworkController(EFI_HANDLE Handle, UINT8 *IpType, BOOLEAN *IsHttp);
// The localized words of the nodes of Path, separated by blanks.
UINTN DeviceTypeWords(const EFI_DEVICE_PATH_PROTOCOL *Path, CHAR16 *Buffer, UINTN Room);

// Characters after trailing blanks are cut off; the new length.
UINTN TrimTrailingBlanks(CHAR16 *Text, UINTN Length);

}  // namespace bootselect
