// EFI_SMM_COMMUNICATION_PROTOCOL (PI specification volume 4): hands a
// buffer that starts with EFI_SMM_COMMUNICATE_HEADER to the SMM handler
// registered for the header's GUID.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID EFI_SMM_COMMUNICATION_PROTOCOL_GUID = MakeGuid("C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332");

struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
};
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);

struct EFI_SMM_COMMUNICATION_PROTOCOL;

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_STATUS(EFIAPI *Communicate)(EFI_SMM_COMMUNICATION_PROTOCOL *This, void *CommBuffer, UINTN *CommSize);
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);
