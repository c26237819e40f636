/*
 * Walks device paths node by node and answers questions about single nodes. The search advances
 * through a step that yields NULL at the end of a path or at a node too short for its own header,
 * so both cases end a walk the same way. The file check proves that a name can be opened by
 * opening and closing it, and leaves no handle behind. None of these functions changes the path it
 * is given.
 */
#include "bootselect/options/path_nodes.h"

#include "bootselect/core/shared_services.h"
#include "bootselect/options/built_in_shell.h"
#include "uefi/protocol/simple_file_system.h"

namespace bootselect {

const EFI_DEVICE_PATH_PROTOCOL *NextPathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr || IsDevicePathEnd(Node) || DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  return NextDevicePathNode(Node);
}

const EFI_DEVICE_PATH_PROTOCOL *FindPathNode(const EFI_DEVICE_PATH_PROTOCOL *From, UINT8 Type, UINT8 SubType) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = From; node != nullptr; node = NextPathNode(node)) {
    // NextPathNode checks the node it leaves, not the one it reaches, so each node, From included,
    // is checked here before its type can match.
    if (IsDevicePathEnd(node) || DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    if (node->Type == Type && node->SubType == SubType) return node;
  }
  return nullptr;
}

EFI_STATUS OpenFileNodeReadOnly(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *FileNode) {
  auto *fs = ProtocolOn<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  if (fs == nullptr) return EFI_UNSUPPORTED;
  if (FileNode == nullptr || DevicePathNodeLength(FileNode) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return EFI_INVALID_PARAMETER;
  }
  // A 24-byte node holds 20 bytes of name, and the buffer gets 22.
  UINTN nameBytes = DevicePathNodeLength(FileNode) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  // The stored name need not carry its NUL; the copy always does.
  auto name = PoolOwner(static_cast<CHAR16 *>(PoolAllocZeroed(nameBytes + sizeof(CHAR16))));
  if (!name) return EFI_OUT_OF_RESOURCES;
  common::CopyBytes(name.Get(), reinterpret_cast<const UINT8 *>(FileNode) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                    nameBytes);
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) return status;
  if (root == nullptr) return EFI_DEVICE_ERROR;
  EFI_FILE_PROTOCOL *file = nullptr;
  status = root->Open(root, &file, name.Get(), EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(status)) {
    if (file != nullptr) {
      file->Close(file);
    } else {
      // Success without a file handle counts as a device error, so EFI_SUCCESS means the file
      // really opened.
      status = EFI_DEVICE_ERROR;
    }
  }
  root->Close(root);
  return status;
}

BOOLEAN StartsWithShellNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathLength) {
  const EFI_DEVICE_PATH_PROTOCOL *shell = BuiltInShellPath();
  const UINTN length = DevicePathNodeLength(shell);
  // PathLength is compared before the node's header is read, so a buffer shorter than the shell
  // node is not touched.
  if (Path == nullptr || PathLength < length || DevicePathNodeLength(Path) != length) return FALSE;
  return common::CompareBytes(Path, shell, length) == 0 ? TRUE : FALSE;
}

}  // namespace bootselect
