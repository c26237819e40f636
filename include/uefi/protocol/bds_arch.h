// EFI_BDS_ARCH_PROTOCOL (PI specification volume 2, architectural protocols):
// the DXE core calls Entry once every driver has been dispatched.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID EFI_BDS_ARCH_PROTOCOL_GUID = MakeGuid("665E3FF6-46CC-11D4-9A38-0090273FC14D");

struct EFI_BDS_ARCH_PROTOCOL;
using EFI_BDS_ENTRY = void(EFIAPI *)(EFI_BDS_ARCH_PROTOCOL *This);

struct EFI_BDS_ARCH_PROTOCOL {
  EFI_BDS_ENTRY Entry;
};
static_assert(sizeof(EFI_BDS_ARCH_PROTOCOL) == 8);
