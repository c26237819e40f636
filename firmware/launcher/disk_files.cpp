/*
 * Locates the disk the launcher was loaded from, reads whole files from it and builds device paths
 * that name files on it. FindOwnDisk has to succeed first: it stores the handle through which
 * ReadDiskFile opens the volume and the path prefix that DiskFilePath copies. The length of that
 * prefix comes from DevicePathSize, which walks the path node by node within a byte limit.
 */
#include "firmware/launcher/disk_files.h"

#include "common/memory_ops.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/simple_file_system.h"

namespace firmware::launcher {

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN maxBytes) {
  if (path == nullptr) return 0;
  const auto *bytes = reinterpret_cast<const UINT8 *>(path);
  UINTN offset = 0;
  while (offset + 4 <= maxBytes) {
    const UINT8 *node = bytes + offset;
    UINTN length = node[2] | (static_cast<UINTN>(node[3]) << 8);
    // Bytes 2 and 3 hold the node's length, low byte first, counting its own 4-byte header. A
    // length of 0 would keep the walk on the same node forever. The subtraction cannot wrap, since
    // the loop condition keeps offset below maxBytes.
    if (length < 4 || length > maxBytes - offset) return 0;
    offset += length;
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return offset;
  }
  return 0;
}

EFI_STATUS FindOwnDisk() {
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  EFI_STATUS status = gLauncher.BootServices->HandleProtocol(gLauncher.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                             reinterpret_cast<void **>(&image));
  if (EFI_ERROR(status)) return status;
  gLauncher.DiskHandle = image->DeviceHandle;
  status = gLauncher.BootServices->HandleProtocol(gLauncher.DiskHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                  reinterpret_cast<void **>(&gLauncher.DiskPath));
  if (EFI_ERROR(status)) return status;
  UINTN size = DevicePathSize(gLauncher.DiskPath);
  if (size < 4) return EFI_INVALID_PARAMETER;
  // Without the 4-byte end node the path is a prefix that DiskFilePath can extend. A malformed
  // path has size 0 and was turned away above.
  gLauncher.DiskPathSize = size - 4;
  return EFI_SUCCESS;
}

EFI_STATUS ReadDiskFile(const CHAR16 *path, void **data, UINTN *size, UINTN maxSize) {
  EFI_BOOT_SERVICES *bs = gLauncher.BootServices;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  EFI_STATUS status =
      bs->HandleProtocol(gLauncher.DiskHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&fs));
  if (EFI_ERROR(status)) return status;
  EFI_FILE_PROTOCOL *root = nullptr;
  status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) return status;
  EFI_FILE_PROTOCOL *file = nullptr;
  status = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
  root->Close(root);
  if (EFI_ERROR(status)) return status;

  alignas(8) UINT8 infoBuffer[SIZE_OF_EFI_FILE_INFO + 512];
  UINTN infoSize = sizeof(infoBuffer);
  status = file->GetInfo(file, &EFI_FILE_INFO_ID, &infoSize, infoBuffer);
  UINT64 fileSize = reinterpret_cast<EFI_FILE_INFO *>(infoBuffer)->FileSize;
  // After a failed GetInfo fileSize holds no meaningful value, so each use from here on depends on
  // status.
  if (!EFI_ERROR(status) && fileSize > maxSize) status = EFI_BAD_BUFFER_SIZE;
  void *buffer = nullptr;
  // An empty file still gets a one-byte block, so success hands the caller a buffer to free.
  if (!EFI_ERROR(status)) status = bs->AllocatePool(EfiBootServicesData, fileSize == 0 ? 1 : fileSize, &buffer);
  if (!EFI_ERROR(status)) {
    UINTN readSize = fileSize;
    status = file->Read(file, &readSize, buffer);
    // A short read counts as a failure: the buffer is freed and the caller's outputs stay
    // untouched.
    if (!EFI_ERROR(status) && readSize != fileSize) status = EFI_DEVICE_ERROR;
    if (EFI_ERROR(status)) {
      bs->FreePool(buffer);
      buffer = nullptr;
    }
  }
  file->Close(file);
  if (EFI_ERROR(status)) return status;
  *data = buffer;
  *size = fileSize;
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *DiskFilePath(const CHAR16 *path, UINTN *size) {
  UINTN chars = 0;
  while (path[chars] != 0) ++chars;
  // Header plus the name with its terminator: \zyn\db.bin has 11 characters, so 4 + 2 * 12 = 28
  // bytes.
  UINTN nodeLength = 4 + 2 * (chars + 1);
  // The node's length field has only 16 bits.
  if (nodeLength > 0xFFFF) return nullptr;
  UINTN total = gLauncher.DiskPathSize + nodeLength + 4;
  UINT8 *buffer = nullptr;
  if (EFI_ERROR(gLauncher.BootServices->AllocatePool(EfiBootServicesData, total, reinterpret_cast<void **>(&buffer))))
    return nullptr;
  common::CopyBytes(buffer, gLauncher.DiskPath, gLauncher.DiskPathSize);
  UINT8 *node = buffer + gLauncher.DiskPathSize;
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_FILEPATH_DP;
  node[2] = static_cast<UINT8>(nodeLength);
  node[3] = static_cast<UINT8>(nodeLength >> 8);
  // Written bytewise because the node may start at an odd address; i reaches chars so that the
  // terminator is copied too.
  for (UINTN i = 0; i <= chars; ++i) {
    node[4 + 2 * i] = static_cast<UINT8>(path[i]);
    node[5 + 2 * i] = static_cast<UINT8>(path[i] >> 8);
  }
  UINT8 *end = node + nodeLength;
  end[0] = END_DEVICE_PATH_TYPE;
  end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end[2] = 4;
  end[3] = 0;
  if (size != nullptr) *size = total;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(buffer);
}

}  // namespace firmware::launcher
