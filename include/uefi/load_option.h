// EFI_LOAD_OPTION constants (UEFI specification 3.1.3). The stored form is a
// packed byte record: Attributes (4), FilePathListLength (2), a NUL-terminated
// UCS-2 Description, the device path list, then optional data.
#pragma once

#include "uefi/base.h"

inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr UINT32 LOAD_OPTION_FORCE_RECONNECT = 0x00000002;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008;
inline constexpr UINT32 LOAD_OPTION_CATEGORY = 0x00001F00;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_BOOT = 0x00000000;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_APP = 0x00000100;

inline constexpr UINTN EFI_LOAD_OPTION_FIXED_SIZE = 6;  // Attributes + FilePathListLength

// OsIndications bits.
inline constexpr UINT64 EFI_OS_INDICATIONS_BOOT_TO_FW_UI = 0x0000000000000001ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_TIMESTAMP_REVOCATION = 0x0000000000000002ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED = 0x0000000000000004ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_FMP_CAPSULE_SUPPORTED = 0x0000000000000008ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_CAPSULE_RESULT_VAR_SUPPORTED = 0x0000000000000010ull;

// BootOptionSupport bits.
inline constexpr UINT32 EFI_BOOT_OPTION_SUPPORT_KEY = 0x00000001;
inline constexpr UINT32 EFI_BOOT_OPTION_SUPPORT_APP = 0x00000002;
inline constexpr UINT32 EFI_BOOT_OPTION_SUPPORT_SYSPREP = 0x00000010;
inline constexpr UINT32 EFI_BOOT_OPTION_SUPPORT_COUNT = 0x00000300;
