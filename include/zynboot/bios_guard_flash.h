// Contracts of the platform's BIOS Guard flash support, produced by system
// management code outside this tree: the flash service that performs writes
// and erases in SMM, and the GUID HOB that lists the ranges it protects.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID BiosGuardFlashServiceGuid = MakeGuid("17565311-4B71-4340-88AA-DC9F4422E53A");

// Writes and erases are queued by BgWrite and BgErase (one 4 KB block) and
// carried out by BgExecute.
struct BiosGuardFlashService {
  EFI_STATUS(EFIAPI *BgWrite)(BiosGuardFlashService *This, UINT32 FlashAddress, UINT32 Length, void *Buffer);
  EFI_STATUS(EFIAPI *BgErase)(BiosGuardFlashService *This, UINT32 FlashAddress);
  EFI_STATUS(EFIAPI *BgExecute)(BiosGuardFlashService *This, BOOLEAN Mode);
};
static_assert(sizeof(BiosGuardFlashService) == 24);

// The protected-range HOB: an entry count n in the byte at offset 0xBC and
// n + 1 pairs (start, end) of UINT32 flash addresses from offset 0xC0, both
// counted from the start of the HOB (its GUID HOB header included).
inline constexpr EFI_GUID BiosGuardProtectedRangeHobGuid = MakeGuid("66F0C42D-0D0E-4C23-93C0-2D5295DC5E21");
inline constexpr UINTN ProtectedRangeCountOffset = 0xBC;
inline constexpr UINTN ProtectedRangeTableOffset = 0xC0;
inline constexpr UINTN ProtectedRangeStride = 8;
inline constexpr UINT32 ProtectedRangeCountLimit = 63;
