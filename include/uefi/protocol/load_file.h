// EFI_LOAD_FILE_PROTOCOL and EFI_LOAD_FILE2_PROTOCOL (UEFI 2.10, section
// 13.1): devices that hand out a file without a file system (network boot,
// firmware-held images).
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID = MakeGuid("56EC3091-954C-11D2-8E3F-00A0C969723B");
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = MakeGuid("4006C0C1-FCB3-403E-996D-4A6C8724E06D");

// A call with *BufferSize too small (or no Buffer) answers EFI_BUFFER_TOO_SMALL
// and sets *BufferSize to the size needed.
struct EFI_LOAD_FILE_PROTOCOL {
  EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                               UINTN *BufferSize, void *Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);

// Same shape; BootPolicy must be FALSE.
using EFI_LOAD_FILE2_PROTOCOL = EFI_LOAD_FILE_PROTOCOL;
