// EFI_DRIVER_BINDING_PROTOCOL (UEFI 2.10, section 11.1).
#pragma once

#include "uefi/tables.h"

// Connects a driver to controllers: the firmware asks Supported first, calls Start if that
// succeeds, and later calls Stop to undo it.
inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = MakeGuid("18A031AB-B443-4D1A-A5C0-0C09261E9F71");

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_STATUS(EFIAPI *Supported)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  EFI_STATUS(EFIAPI *Start)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  // With NumberOfChildren 0 the driver lets go of the controller itself; otherwise it stops just
  // the listed children.
  EFI_STATUS(EFIAPI *Stop)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                           EFI_HANDLE *ChildHandleBuffer);
  // When several drivers could manage a controller, higher versions are tried first.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
