// EFI_COMPONENT_NAME_PROTOCOL and EFI_COMPONENT_NAME2_PROTOCOL (UEFI 2.10,
// section 11.5): the names a driver gives itself and its controllers.
// Name 1 takes ISO 639-2 codes ("eng"), name 2 RFC 4646 codes ("en-US").
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID EFI_COMPONENT_NAME_PROTOCOL_GUID = MakeGuid("107A772C-D5E1-11D4-9A46-0090273FC14D");
inline constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID = MakeGuid("6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14");

struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetDriverName)(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName);
  // ChildHandle NULL asks for the controller's own name.
  EFI_STATUS(EFIAPI *GetControllerName)(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName);
  const CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24);

// Identical layout; only the language code convention differs.
using EFI_COMPONENT_NAME_PROTOCOL = EFI_COMPONENT_NAME2_PROTOCOL;
