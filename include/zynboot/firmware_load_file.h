// The firmware's own load-file handle. bootselect serves the built-in shell
// from the firmware volume through a load-file handle whose device path is
// FirmwareLoadFileNode (then an end node, or the shell's firmware file node);
// imageauth treats an image behind that node as one of the firmware's own.
#pragma once

#include "uefi/device_path.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID FirmwareImageLoadFileGuid = MakeGuid("5023B95C-DB26-429B-A648-BD47664C8012");

// The firmware-volume file of the built-in shell.
inline constexpr EFI_GUID BuiltInShellFileGuid = MakeGuid("7C04A583-9E3E-4F1C-AD65-E05268D0B4D1");

// The first node of the handle's device path: a vendor media node.
inline constexpr VENDOR_DEVICE_PATH FirmwareLoadFileNode = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, FirmwareImageLoadFileGuid};
static_assert(sizeof(FirmwareLoadFileNode) == 20);
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4);
