// EFI_DEFERRED_IMAGE_LOAD_PROTOCOL (UEFI specification, Secure Boot and
// driver signing): the images a security driver refused before the end of
// the DXE phase, offered for a later load.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID = MakeGuid("15853D7C-3DDF-43E0-A1CB-EBF85B8F872C");

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL;

// The returned device path and image stay owned by the producer.
using EFI_DEFERRED_IMAGE_INFO = EFI_STATUS(EFIAPI *)(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex,
                                                     EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, void **Image,
                                                     UINTN *ImageSize, BOOLEAN *BootOption);

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_DEFERRED_IMAGE_INFO GetImageInfo;
};
static_assert(sizeof(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL) == 8);
