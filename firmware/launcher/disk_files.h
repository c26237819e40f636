// Files on the launcher's own disk, and device paths that name them.
#pragma once

#include "firmware/launcher/launcher_state.h"

namespace firmware::launcher {

// Finds the launcher's disk and keeps its handle and device path.
EFI_STATUS FindOwnDisk();

// Reads a whole file into boot-services pool (released by the caller with
// FreePool). Files larger than maxSize are refused.
EFI_STATUS ReadDiskFile(const CHAR16 *path, void **data, UINTN *size, UINTN maxSize);

// Disk path + file-path node + end node, in pool the caller releases.
EFI_DEVICE_PATH_PROTOCOL *DiskFilePath(const CHAR16 *path, UINTN *size);

// Size of a device path including its end node, or 0 when it is not well
// formed within maxBytes.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN maxBytes = 4096);

}  // namespace firmware::launcher
