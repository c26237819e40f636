// Node searches over the device paths of handles and options, for the
// steps that classify a device by what its path runs through.
#pragma once

#include "uefi/uefi.h"

namespace bootselect {

// The first node of Type and SubType from From on, before the end-entire
// node; NULL when there is none. A node shorter than a node header ends the
// walk, so a broken path is never read past its last sound node.
const EFI_DEVICE_PATH_PROTOCOL *FindPathNode(const EFI_DEVICE_PATH_PROTOCOL *From, UINT8 Type, UINT8 SubType);
inline BOOLEAN PathHasNode(const EFI_DEVICE_PATH_PROTOCOL *From, UINT8 Type, UINT8 SubType) {
  return FindPathNode(From, Type, SubType) != nullptr ? TRUE : FALSE;
}
// The node after Node, or NULL when Node ends the path or is broken.
const EFI_DEVICE_PATH_PROTOCOL *NextPathNode(const EFI_DEVICE_PATH_PROTOCOL *Node);

// Opens the name of the file-path node FileNode read-only from the root of
// Handle's file system and closes it again: EFI_UNSUPPORTED without a file
// system, otherwise the status of the file-system calls.
EFI_STATUS OpenFileNodeReadOnly(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *FileNode);

// Whether the path, of PathLength bytes, begins with the built-in shell's
// vendor node (same length, same bytes).
BOOLEAN StartsWithShellNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathLength);

}  // namespace bootselect
