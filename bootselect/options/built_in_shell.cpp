/*
 * Offers the shell image held in a firmware volume as a boot target. Publishing installs a
 * load-file protocol and a fixed device path on a new handle, which is kept in the shared options
 * state. A load request through that handle searches the known firmware volumes afresh and copies
 * the image to the caller. The path check recognizes options that point to this shell, and the
 * Secure Boot step uses it to delete such an option from the list.
 */
#include "bootselect/options/built_in_shell.h"

#include "bootselect/core/boot_flow.h"
#include "bootselect/options/boot_option_list.h"
#include "uefi/protocol/firmware_volume.h"

namespace bootselect {

namespace {

// Has static storage because the handle database keeps a pointer to it after installation.
constinit EFI_LOAD_FILE_PROTOCOL ShellLoadFileInstance = {BuiltInShellLoadFile};

BOOLEAN IsShellFileNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_PIWG_FW_FILE_DP) return FALSE;
  // The length is checked before the name is read, so a truncated node is not read past its end.
  if (DevicePathNodeLength(Node) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) return FALSE;
  EFI_GUID name;
  // Copied out because device path nodes need not be aligned for a GUID.
  common::CopyBytes(&name, reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(name));
  return name == BuiltInShellFileGuid ? TRUE : FALSE;
}

// Reads the shell's PE32 section from the first volume holding it into new
// pool (the volume allocates it).
EFI_STATUS ReadShellImage(void **Image, UINTN *Size) {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr) return EFI_NOT_FOUND;
  const DriverState &state = State();
  for (UINTN i = 0; i < state.FirmwareVolumeCount && state.FirmwareVolumes != nullptr; ++i) {
    auto *volume =
        ProtocolOn<EFI_FIRMWARE_VOLUME2_PROTOCOL>(state.FirmwareVolumes[i], EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
    if (volume == nullptr) continue;
    // A null buffer asks ReadSection to allocate one; the caller of this function must release it.
    void *buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    if (EFI_ERROR(
            volume->ReadSection(volume, &BuiltInShellFileGuid, EFI_SECTION_PE32, 0, &buffer, &size, &authentication))) {
      continue;
    }
    *Image = buffer;
    *Size = size;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace

BOOLEAN IsBuiltInShellPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *vendor = BuiltInShellPath();
  UINTN length = DevicePathNodeLength(vendor);
  // Equal lengths are required first, which keeps the comparison within the node Path declares.
  if (DevicePathNodeLength(Path) != length || common::CompareBytes(Path, vendor, length) != 0) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *next = NextDevicePathNode(Path);
  if (next->Type == END_DEVICE_PATH_TYPE) return TRUE;
  return IsShellFileNode(next);
}

EFI_STATUS EFIAPI BuiltInShellLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                       BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer) {
  (void)This;
  (void)BootPolicy;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (FilePath != nullptr && !IsDevicePathEndType(FilePath) && !IsShellFileNode(FilePath)) return EFI_NOT_FOUND;
  void *image = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadShellImage(&image, &size);
  if (EFI_ERROR(status)) return status;
  // Releases the image on every return below, including the size query.
  auto owner = PoolOwner(image);
  // Callers normally call twice: a null Buffer yields the needed size with EFI_BUFFER_TOO_SMALL,
  // and a second call with that much room gets the image.
  if (Buffer == nullptr || *BufferSize < size) {
    *BufferSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  common::CopyBytes(Buffer, image, size);
  *BufferSize = size;
  return EFI_SUCCESS;
}

EFI_STATUS PublishBuiltInShell() {
  SecureBootEnabled();
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr) return EFI_NOT_READY;
  // A null handle makes the firmware create a new one.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->InstallMultipleProtocolInterfaces(
      &handle, &EFI_LOAD_FILE_PROTOCOL_GUID, &ShellLoadFileInstance, &EFI_DEVICE_PATH_PROTOCOL_GUID,
      const_cast<EFI_DEVICE_PATH_PROTOCOL *>(BuiltInShellPath()), nullptr);
  // Recorded only on success, so a failed installation leaves the earlier value in place.
  if (!EFI_ERROR(status)) gOptionsState.ShellHandle = handle;
  return status;
}

EFI_STATUS RemoveShellOptionUnderSecureBoot() {
  if (!SecureBootEnabled()) return EFI_SUCCESS;
  for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    if (IsBuiltInShellPath(option->FilePath)) {
      BootOptionDelete(option);
      // Leaving the loop is required, since its step would read Forward from the released record.
      // One matching option is deleted per call.
      break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
