// The firmware area table: the earlier boot phases describe the platform's
// firmware areas in a GUID HOB, and imageauth publishes a copy of that HOB as
// a configuration table of the same GUID. Areas marked trusted hold images
// that run without signature checks.
//
// The HOB is a FIRMWARE_AREA_TABLE_HEADER followed by entries EntryStride
// bytes apart; each entry's data starts FIRMWARE_AREA_ENTRY_DATA_OFFSET
// bytes into it and is EntryDataSize bytes long, of which the fields of
// FIRMWARE_AREA_ENTRY_DATA are used. Both sizes come from the producer, so
// a reader checks them before it copies an entry. Entries need not be
// aligned: read their fields by offsetof, never through a cast pointer.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/hob.h"

inline constexpr EFI_GUID FirmwareAreaTableGuid = MakeGuid("00781CA1-5DE3-405F-ABB8-379C3C076984");

struct FIRMWARE_AREA_TABLE_HEADER {
  EFI_HOB_GUID_TYPE Hob;  // Name is FirmwareAreaTableGuid
  UINT32 Reserved0;
  UINT32 EntryDataSize;  // bytes of data kept per entry
  UINT32 EntryStride;    // distance between entries
  UINT32 Reserved1;
};
static_assert(offsetof(FIRMWARE_AREA_TABLE_HEADER, EntryDataSize) == 28);
static_assert(offsetof(FIRMWARE_AREA_TABLE_HEADER, EntryStride) == 32);
static_assert(sizeof(FIRMWARE_AREA_TABLE_HEADER) == 40);

// Where an entry's data starts within the entry.
inline constexpr UINTN FIRMWARE_AREA_ENTRY_DATA_OFFSET = 8;

struct FIRMWARE_AREA_ENTRY_DATA {
  EFI_GUID Name;
  UINT64 Address;
  UINT32 Reserved0;
  UINT32 Size;
  UINT32 Reserved1;
  UINT32 Attributes;
};
static_assert(offsetof(FIRMWARE_AREA_ENTRY_DATA, Name) == 0);
static_assert(offsetof(FIRMWARE_AREA_ENTRY_DATA, Address) == 16);
static_assert(offsetof(FIRMWARE_AREA_ENTRY_DATA, Size) == 28);
static_assert(offsetof(FIRMWARE_AREA_ENTRY_DATA, Attributes) == 36);
// Entry data shorter than this does not hold every field used.
static_assert(sizeof(FIRMWARE_AREA_ENTRY_DATA) == 40);

// The stride of a table whose entries hold just the data used here.
inline constexpr UINT32 FIRMWARE_AREA_DEFAULT_ENTRY_STRIDE =
    FIRMWARE_AREA_ENTRY_DATA_OFFSET + sizeof(FIRMWARE_AREA_ENTRY_DATA);

// Attributes bit of an area whose images may run unverified.
inline constexpr UINT32 FW_AREA_TRUSTED = 0x200;
