// EFI_DISK_IO_PROTOCOL (UEFI 2.10, section 13.7): byte-granular access on top
// of Block I/O.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// Lets a caller read or write any byte range of a medium without handling block boundaries itself.
inline constexpr EFI_GUID EFI_DISK_IO_PROTOCOL_GUID = MakeGuid("CE345171-BA0B-11D2-8E4F-00A0C969723B");
inline constexpr UINT64 EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  // Offset counts bytes: with 512-byte blocks, 100 bytes at offset 1000 span blocks 1 and 2.
  EFI_STATUS(EFIAPI *ReadDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                               void *Buffer);
  EFI_STATUS(EFIAPI *WriteDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                const void *Buffer);
};
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);
