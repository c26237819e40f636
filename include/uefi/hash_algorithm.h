// Hash algorithm GUIDs of the UEFI hash protocol (UEFI 2.10, section 37.2).
// They name the algorithm in HashRegions of the signature service.
#pragma once

#include "uefi/guid.h"

inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA1_GUID = MakeGuid("2AE9D80F-3FB2-4095-B7B1-E93157B946B6");
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA224_GUID = MakeGuid("8DF01A06-9BD5-4BF7-B021-DB4FD9CCF45B");
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = MakeGuid("51AA59DE-FDF2-4EA3-BC63-875FB7842EE9");
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA384_GUID = MakeGuid("EFA96432-DE33-4DD2-AEE6-328C33DF777A");
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA512_GUID = MakeGuid("CAA4381E-750C-4770-B870-7A23B4E42130");
