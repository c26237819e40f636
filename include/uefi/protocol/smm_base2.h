// EFI_SMM_BASE2_PROTOCOL (PI specification volume 4): tells a driver
// whether it runs in system management mode and where the SMM system table is.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID EFI_SMM_BASE2_PROTOCOL_GUID = MakeGuid("F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191");

struct EFI_SMM_SYSTEM_TABLE2;
struct EFI_SMM_BASE2_PROTOCOL;

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_STATUS(EFIAPI *InSmm)(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  EFI_STATUS(EFIAPI *GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
