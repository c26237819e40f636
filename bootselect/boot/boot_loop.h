// The boot loop: tries the options of "BootOrder" one after the other, from
// the stored variables alone, until one boots or none is left.
#pragma once

#include "uefi/uefi.h"

namespace bootselect {

// Every entry of "BootOrder" in turn; the status of the last attempt.
EFI_STATUS BootLoop();

// Loads and starts the image of a UEFI option: the path as stored, then a
// hard-drive short form expanded to its partition, then the removable-media
// file behind it. The status of StartImage, or the failure.
EFI_STATUS BootUefiOption(const EFI_DEVICE_PATH_PROTOCOL *FilePath, UINT16 BootOptionNumber, void *OptionalData,
                          UINTN OptionalDataSize);

// The device path of the partition a hard-drive node names (the handle's
// own instance, not a copy), or NULL.
EFI_DEVICE_PATH_PROTOCOL *ExpandHardDriveShortForm(const EFI_DEVICE_PATH_PROTOCOL *HardDriveNode);

// "BootCurrent" (unless 0xFFFF), the ready-to-boot group, the progress code.
void SignalReadyToBoot(UINT16 BootOptionNumber);

// Boots a BBS option through the legacy BIOS; EFI_NOT_FOUND without one.
EFI_STATUS BootLegacyOption(const EFI_DEVICE_PATH_PROTOCOL *FilePath, UINT16 BootOptionNumber);

// "\EFI\BOOT\BOOTX64.EFI" as a file-path node.
inline constexpr CHAR16 RemovableMediaFileName[] = u"\\EFI\\BOOT\\BOOTX64.EFI";
// A new path: Path followed by the file-path node of RemovableMediaFileName;
// NULL when pool runs out.
EFI_DEVICE_PATH_PROTOCOL *AppendRemovableMediaFile(const EFI_DEVICE_PATH_PROTOCOL *Path);

}  // namespace bootselect
