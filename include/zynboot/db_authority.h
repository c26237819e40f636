// The db-authority record: which db entry authorised the last image that was
// allowed through a certificate. imageauth publishes it as a configuration
// table the first time an image passes that way and updates it in place.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID DbAuthorityTableGuid = MakeGuid("6683D10C-CF6E-4914-B5B4-AB8ED7370ED7");

// Offset: where the authorising EFI_SIGNATURE_DATA starts in the "db"
// variable's data; Size: the SignatureSize of its list. Both are non-zero in
// a published record.
struct DB_AUTHORITY_RECORD {
  UINT32 Offset;
  UINT32 Size;
};
static_assert(offsetof(DB_AUTHORITY_RECORD, Size) == 4);
static_assert(sizeof(DB_AUTHORITY_RECORD) == 8);
