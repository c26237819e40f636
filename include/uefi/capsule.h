// Update capsules (UEFI specification, UpdateCapsule and the capsule
// configuration table). A capsule is read from memory another phase wrote:
// check HeaderSize and CapsuleImageSize against what is really there before
// reading past the header.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);
static_assert(offsetof(EFI_CAPSULE_HEADER, Flags) == 20);

inline constexpr UINT32 CAPSULE_FLAGS_PERSIST_ACROSS_RESET = 0x00010000;
inline constexpr UINT32 CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE = 0x00020000;
inline constexpr UINT32 CAPSULE_FLAGS_INITIATE_RESET = 0x00040000;

// Installed as the configuration table of a capsule GUID: every capsule of
// that GUID which asked to be put into the system table, in the order the
// previous phase handed them over.
struct EFI_CAPSULE_TABLE {
  UINT32 CapsuleArrayNumber;
  void *CapsulePtr[1];
};
static_assert(offsetof(EFI_CAPSULE_TABLE, CapsulePtr) == 8);
static_assert(sizeof(EFI_CAPSULE_TABLE) == 16);

// The size of a capsule table of Count entries (Count at least 1).
inline constexpr UINTN CapsuleTableSize(UINTN Count) {
  return sizeof(EFI_CAPSULE_TABLE) + sizeof(void *) * (Count - 1);
}

// Namespace of the "CapsuleUpdateData", "CapsuleUpdateData1", ... variables
// through which capsules are handed over across a reset.
inline constexpr EFI_GUID EFI_CAPSULE_VENDOR_GUID = MakeGuid("711C703F-C285-4B10-A3B0-36ECBD3C8BE2");
