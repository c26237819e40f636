#include "bootselect/options/path_nodes.h"

#include "bootselect/core/shared_services.h"
#include "bootselect/options/built_in_shell.h"

namespace bootselect {

const EFI_DEVICE_PATH_PROTOCOL *NextPathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr || IsDevicePathEnd(Node) || DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  return NextDevicePathNode(Node);
}

const EFI_DEVICE_PATH_PROTOCOL *FindPathNode(const EFI_DEVICE_PATH_PROTOCOL *From, UINT8 Type, UINT8 SubType) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = From; node != nullptr; node = NextPathNode(node)) {
    if (IsDevicePathEnd(node) || DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    if (node->Type == Type && node->SubType == SubType) return node;
  }
  return nullptr;
}

BOOLEAN StartsWithShellNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathLength) {
  const EFI_DEVICE_PATH_PROTOCOL *shell = BuiltInShellPath();
  const UINTN length = DevicePathNodeLength(shell);
  if (Path == nullptr || PathLength < length || DevicePathNodeLength(Path) != length) return FALSE;
  return common::CompareBytes(Path, shell, length) == 0 ? TRUE : FALSE;
}

}  // namespace bootselect
