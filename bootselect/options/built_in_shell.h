// The built-in shell: a firmware-volume image served through a load-file
// handle whose device path marks it as firmware-held.
#pragma once

#include "uefi/protocol/load_file.h"
#include "uefi/uefi.h"
#include "zynboot/firmware_load_file.h"

namespace bootselect {

#pragma pack(push, 1)
struct BuiltInShellPathRecord {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(BuiltInShellPathRecord) == 24);

inline constexpr BuiltInShellPathRecord BuiltInShellDevicePath = {
    FirmwareLoadFileNode,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

inline const EFI_DEVICE_PATH_PROTOCOL *BuiltInShellPath() { return &BuiltInShellDevicePath.Vendor.Header; }

// The shell's vendor node, then an end node or the firmware file node of
// the shell image.
BOOLEAN IsBuiltInShellPath(const EFI_DEVICE_PATH_PROTOCOL *Path);

// Serves the PE32 section of the shell file from the first firmware volume
// holding it. FilePath may be NULL, an end node or the shell's firmware
// file node; BootPolicy makes no difference.
EFI_STATUS EFIAPI BuiltInShellLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                       BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);

}  // namespace bootselect
