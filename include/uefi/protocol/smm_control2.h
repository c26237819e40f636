// EFI_SMM_CONTROL2_PROTOCOL (PI specification volume 4): raises a software
// SMI from boot-services code.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

// Declares the table whose Trigger raises the SMI and whose Clear undoes it, each told by Periodic
// whether a repeating one is meant.
inline constexpr EFI_GUID EFI_SMM_CONTROL2_PROTOCOL_GUID = MakeGuid("843DC720-AB1E-42CB-9357-8A0078F3561B");

struct EFI_SMM_CONTROL2_PROTOCOL;

struct EFI_SMM_CONTROL2_PROTOCOL {
  EFI_STATUS(EFIAPI *Trigger)(EFI_SMM_CONTROL2_PROTOCOL *This, UINT8 *CommandPort, UINT8 *DataPort, BOOLEAN Periodic,
                              UINTN ActivationInterval);
  EFI_STATUS(EFIAPI *Clear)(EFI_SMM_CONTROL2_PROTOCOL *This, BOOLEAN Periodic);
  UINTN MinimumTriggerPeriod;
};
// Two pointers and a UINTN, 8 bytes each on 64-bit builds.
static_assert(sizeof(EFI_SMM_CONTROL2_PROTOCOL) == 24);
