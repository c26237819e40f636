// The driver's localized strings: string ids and the HII package list that
// carries their en-US texts.
#pragma once

#include "uefi/protocol/hii.h"
#include "uefi/uefi.h"

namespace bootselect {

inline constexpr EFI_GUID StringPackageListGuid = MakeGuid("8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF");

inline constexpr EFI_STRING_ID StrLanguageName = 1;
inline constexpr EFI_STRING_ID StrBuiltInShell = 2;
inline constexpr EFI_STRING_ID StrRemovableDrive = 3;
inline constexpr EFI_STRING_ID StrHardDrive = 4;
inline constexpr EFI_STRING_ID StrCdDvdDrive = 5;
inline constexpr EFI_STRING_ID StrPcmciaDevice = 6;
inline constexpr EFI_STRING_ID StrUsb = 7;
inline constexpr EFI_STRING_ID StrNetworkCard = 8;
inline constexpr EFI_STRING_ID StrBevDevice = 9;
inline constexpr EFI_STRING_ID StrUnknownDevice = 10;
inline constexpr EFI_STRING_ID StrAtapi = 11;
inline constexpr EFI_STRING_ID StrScsi = 12;
inline constexpr EFI_STRING_ID StrUefiPrefix = 13;
inline constexpr EFI_STRING_ID StrIpv4 = 14;
inline constexpr EFI_STRING_ID StrIpv6 = 15;
inline constexpr EFI_STRING_ID StrPartition = 16;
inline constexpr EFI_STRING_ID StrHttp = 17;
inline constexpr EFI_STRING_ID StrPxe = 18;

inline constexpr UINTN StringPackageListSize = 445;

// The package list as the image resources carry it: list header, one en-US
// string package, end package.
struct PackageListImage {
  alignas(4) UINT8 Bytes[StringPackageListSize];
};
#if defined(ZYN_FIRMWARE)
// The image's resource directory points at it by this name.
extern const PackageListImage StringPackageList __asm__("ZynStringPackageList");
#else
extern const PackageListImage StringPackageList;
#endif

}  // namespace bootselect
