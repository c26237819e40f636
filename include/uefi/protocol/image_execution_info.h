// The image execution information table (UEFI 2.10, section 32.5.3.1): one
// record per image the security driver refused or, in audit mode, examined.
// Published as the configuration table EFI_IMAGE_SECURITY_DATABASE_GUID.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/guid.h"
#include "uefi/signature_list.h"
#include "uefi/tables.h"

using EFI_IMAGE_EXECUTION_ACTION = UINT32;

inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTHENTICATION = 0x00000007;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_UNTESTED = 0x00000000;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED = 0x00000001;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED = 0x00000002;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND = 0x00000003;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND = 0x00000004;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_POLICY_FAILED = 0x00000005;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_INITIALIZED = 0x00000008;

#pragma pack(push, 1)

// One record: InfoSize covers the whole record. After the two fields come
// the NUL-terminated UCS-2 Name, the image's device path (end node
// included) and, optionally, an EFI_SIGNATURE_LIST; none is aligned.
struct EFI_IMAGE_EXECUTION_INFO {
  EFI_IMAGE_EXECUTION_ACTION Action;
  UINT32 InfoSize;
};
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO) == 8);

// The table: the count, then NumberOfImages records back to back.
struct EFI_IMAGE_EXECUTION_INFO_TABLE {
  UINTN NumberOfImages;
};
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE) == 8);

#pragma pack(pop)
