// The chipset console and graphics hooks that more than one file reaches:
// the console hook by phase, the trusted console connection it runs, and
// the replacements bootselect puts in place of firmware functions.
#pragma once

#include "uefi/protocol/driver_binding.h"
#include "uefi/uefi.h"

namespace bootselect {

// Phases 0, 2, 4 and 6; any other phase does nothing.
EFI_STATUS ChipsetConsoleHook(UINTN Phase);

// Connects the trusted devices named in "ConIn" and "ConOut"; TRUE when at
// least one trusted input and one trusted output were named.
BOOLEAN TrustedConsoleConnect();

// Connects Path one controller at a time until nothing of it remains, and
// reports the last handle reached in *Handle (which may be NULL).
EFI_STATUS ConnectDevicePathToEnd(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle);

// Whether a device path read from a variable ends with its end-entire node
// exactly at Size, every node inside the buffer.
BOOLEAN StoredPathFits(const void *Buffer, UINTN Size);

// Runs when the graphics platform protocol is installed.
void EFIAPI GopPlatformNotify(EFI_EVENT Event, void *Context);

// Stands in for the Start of a hooked display driver.
EFI_STATUS EFIAPI GopOutputStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);

// Stands in for the boot services' LocateHandleBuffer while the input
// filter is in place.
EFI_STATUS EFIAPI FilteredLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                             void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);

}  // namespace bootselect
