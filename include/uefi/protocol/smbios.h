// EFI_SMBIOS_PROTOCOL (PI 1.7, volume 5, chapter 6): the SMBIOS driver's
// record store. Records are an SMBIOS structure: the formatted area, which
// starts with EFI_SMBIOS_TABLE_HEADER, then the string set, each string
// NUL-terminated and the set ending with a second NUL.
#pragma once

#include "uefi/tables.h"

inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = MakeGuid("03583FF6-CB36-4940-947E-B9B39F4AFAF7");

using EFI_SMBIOS_HANDLE = UINT16;
using EFI_SMBIOS_TYPE = UINT8;
using EFI_SMBIOS_STRING = UINT8;  // one-based string number; 0 means "no string"

// GetNext starts from this handle; Add with it picks a free handle.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;
inline constexpr EFI_SMBIOS_TYPE EFI_SMBIOS_TYPE_BIOS_INFORMATION = 0;
inline constexpr EFI_SMBIOS_TYPE EFI_SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
inline constexpr EFI_SMBIOS_TYPE EFI_SMBIOS_TYPE_END_OF_TABLE = 127;

#pragma pack(push, 1)
struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;  // of the formatted area, header included
  EFI_SMBIOS_HANDLE Handle;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

struct EFI_SMBIOS_PROTOCOL;

struct EFI_SMBIOS_PROTOCOL {
  EFI_STATUS(EFIAPI *Add)
  (EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle, EFI_SMBIOS_HANDLE *SmbiosHandle,
   EFI_SMBIOS_TABLE_HEADER *Record);
  EFI_STATUS(EFIAPI *UpdateString)
  (EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle, UINTN *StringNumber, CHAR8 *String);
  EFI_STATUS(EFIAPI *Remove)(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE SmbiosHandle);
  EFI_STATUS(EFIAPI *GetNext)
  (EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
   EFI_HANDLE *ProducerHandle);
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);
