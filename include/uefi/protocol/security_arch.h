// The PI Security and Security2 architectural protocols (PI 1.7, volume 2,
// section 12.9): the DXE core asks them whether a file may be used.
#pragma once

#include "uefi/tables.h"

inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = MakeGuid("A46423E3-4617-49F1-B9FF-D1BFA9115839");
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = MakeGuid("94AB2F58-1438-4EF1-9152-18941A3A0E68");

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI *FileAuthenticationState)(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
                                              const EFI_DEVICE_PATH_PROTOCOL *File);
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI *FileAuthentication)(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *File,
                                         void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);
