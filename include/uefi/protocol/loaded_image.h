// EFI_LOADED_IMAGE_PROTOCOL (UEFI 2.10, section 9.1).
#pragma once

#include "uefi/tables.h"

// Describes a loaded image: its origin, its options and its place in memory. Code gets it by
// asking for this GUID on an image handle.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = MakeGuid("5B1B31A1-9562-11D2-8E3F-00A0C969723B");
inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  // Where the image came from.
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  void *Reserved;
  // The image's load options.
  UINT32 LoadOptionsSize;
  // LoadOptionsSize counts bytes, and the data need not be text or end with a NUL.
  void *LoadOptions;
  // Where the image was loaded.
  void *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Filled in by an image that supports unloading; NULL means it cannot be unloaded.
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
