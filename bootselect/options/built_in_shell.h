// The built-in shell: a firmware-volume image served through a load-file
// handle whose device path marks it as firmware-held.
#pragma once

#include "uefi/protocol/load_file.h"
#include "uefi/uefi.h"

namespace bootselect {

inline constexpr EFI_GUID FirmwareImageLoadFileGuid = MakeGuid("5023B95C-DB26-429B-A648-BD47664C8012");
inline constexpr EFI_GUID BuiltInShellFileGuid = MakeGuid("7C04A583-9E3E-4F1C-AD65-E05268D0B4D1");

#pragma pack(push, 1)
struct BuiltInShellPathRecord {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(BuiltInShellPathRecord) == 24);

inline constexpr BuiltInShellPathRecord BuiltInShellDevicePath = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, FirmwareImageLoadFileGuid},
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
