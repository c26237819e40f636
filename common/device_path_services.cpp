/*
 * Measures, checks, copies and joins UEFI device paths, the packed node lists in which each node's
 * own length leads to the next. The checks and sizes come first; the functions that build a path
 * use them to work out a buffer size, take one pool block and copy the pieces into it. No state is
 * kept between calls, and a null result stands for failure or for nothing to copy. Joining drops
 * or rewrites the four-byte end node of the left-hand path, so its presence is established first.
 */
#include "common/device_path_services.h"

#include "common/handle_services.h"

#include "common/memory_ops.h"
#include "common/pool_services.h"

namespace common {

namespace {

inline const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *node) { return reinterpret_cast<const UINT8 *>(node); }

inline EFI_DEVICE_PATH_PROTOCOL *AsPath(void *buffer) { return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(buffer); }

inline bool IsKnownType(UINT8 type) {
  return (type >= HARDWARE_DEVICE_PATH && type <= BBS_DEVICE_PATH) || type == END_DEVICE_PATH_TYPE;
}

// Walks to the end-entire node without the well-formedness check; stops at
// a node of type 0 or length 0 (the size so far is returned, no end node).
inline UINTN RawSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return 0;
  UINTN total = 0;
  const EFI_DEVICE_PATH_PROTOCOL *node = path;
  for (;;) {
    UINT16 length = DevicePathNodeLength(node);
    // A length of 0 would leave the walk on the same node for good, so it stops before advancing.
    // DpAddNode and DpAddInstance tell this stop from a complete path by looking for an end node
    // in the last four bytes counted.
    if (node->Type == 0 || length == 0) return total;
    total += length;
    if (IsDevicePathEnd(node)) return total;
    node = NextDevicePathNode(node);
  }
}

// Size of a path already known to be well formed: every node is at least a
// header long and an end-entire node ends it, whatever the node types.
inline UINTN WellFormedSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // Has no null or length test of its own, so it may run only after DpIsWellFormed, as in
  // DpConcat. It counts through a node of type 0, where RawSize would stop short.
  UINTN total = 0;
  const EFI_DEVICE_PATH_PROTOCOL *node = path;
  for (;;) {
    total += DevicePathNodeLength(node);
    if (IsDevicePathEnd(node)) return total;
    node = NextDevicePathNode(node);
  }
}

}  // namespace

BOOLEAN DpIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return FALSE;
  UINTN total = 0;
  const EFI_DEVICE_PATH_PROTOCOL *node = Path;
  for (;;) {
    UINT16 length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
    if (total + length < total) return FALSE;
    total += length;
    // An end-instance node does not stop the walk, so the later instances are checked too. The
    // closing node must be exactly four bytes, because the joining code subtracts four to find
    // where it starts.
    if (IsDevicePathEnd(node)) return length == sizeof(EFI_DEVICE_PATH_PROTOCOL) ? TRUE : FALSE;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      // The name must carry its own NUL: text code reads it as a C string.
      const UINT8 *bytes = Bytes(node);
      // The shortest name is a lone NUL, which makes the node six bytes. This test also keeps the
      // two reads below inside the name instead of the header.
      if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(CHAR16)) return FALSE;
      if (bytes[length - 2] != 0 || bytes[length - 1] != 0) return FALSE;
    }
    node = NextDevicePathNode(node);
  }
}

UINTN DpSize(const EFI_DEVICE_PATH_PROTOCOL *Path) { return RawSize(Path); }

UINTN DpSizeIfWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path) { return DpIsWellFormed(Path) ? RawSize(Path) : 0; }

EFI_STATUS DpValidate(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  UINTN total = 0;
  const EFI_DEVICE_PATH_PROTOCOL *node = Path;
  for (;;) {
    if (!IsKnownType(node->Type)) return EFI_INVALID_PARAMETER;
    UINT16 length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_INVALID_PARAMETER;
    total += length;
    // A path of exactly 0x10000 bytes passes: 0xFFFC bytes of nodes leave four for the end node.
    // With 0xFFFD bytes used three would be left, and the test further down refuses.
    if (total > DpValidateLimit) return EFI_INVALID_PARAMETER;
    if (IsDevicePathEnd(node)) return EFI_SUCCESS;
    // The end node still to come must fit within the limit too; refusing
    // here keeps the walk from reading a node header past the limit.
    if (DpValidateLimit - total < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_INVALID_PARAMETER;
    node = NextDevicePathNode(node);
  }
}

EFI_DEVICE_PATH_PROTOCOL *DpClone(const SharedContext &Context, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN size = DpSize(Path);
  if (size == 0) return nullptr;
  return AsPath(PoolAllocCopy(Context, size, Path));
}

EFI_DEVICE_PATH_PROTOCOL *DpCloneIfWellFormed(const SharedContext &Context, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN size = DpSizeIfWellFormed(Path);
  if (size == 0) return nullptr;
  return AsPath(PoolAllocCopy(Context, size, Path));
}

EFI_DEVICE_PATH_PROTOCOL *DpConcat(const SharedContext &Context, const EFI_DEVICE_PATH_PROTOCOL *First,
                                   const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr && Second == nullptr) return DpClone(Context, &EndEntireNode);
  if ((First != nullptr && !DpIsWellFormed(First)) || (Second != nullptr && !DpIsWellFormed(Second))) return nullptr;
  if (First == nullptr) return DpClone(Context, Second);
  if (Second == nullptr) return DpClone(Context, First);
  // First gives up its end node so that a walk runs on into Second: 16 and 20 bytes become 12 + 20
  // = 32. The subtraction holds because WellFormedSize has counted that end node.
  UINTN firstSize = WellFormedSize(First) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  UINTN secondSize = WellFormedSize(Second);
  void *buffer = PoolAlloc(Context, firstSize + secondSize);
  if (buffer == nullptr) return nullptr;
  CopyBytes(buffer, First, firstSize);
  CopyBytes(static_cast<UINT8 *>(buffer) + firstSize, Second, secondSize);
  return AsPath(buffer);
}

EFI_DEVICE_PATH_PROTOCOL *DpAddNode(const SharedContext &Context, const EFI_DEVICE_PATH_PROTOCOL *Path,
                                    const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return DpClone(Context, Path != nullptr ? Path : &EndEntireNode);
  UINTN nodeSize = DevicePathNodeLength(Node);
  // A node shorter than its own header cannot be copied as a node.
  if (nodeSize < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  UINTN pathSize = 0;
  if (Path != nullptr) {
    pathSize = RawSize(Path);
    // RawSize may have stopped without reaching an end node. Cutting four bytes off such a path
    // would place the new node over part of a real one.
    if (pathSize < sizeof(EFI_DEVICE_PATH_PROTOCOL) ||
        !IsDevicePathEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes(Path) + pathSize -
                                                                            sizeof(EFI_DEVICE_PATH_PROTOCOL)))) {
      return nullptr;
    }
    pathSize -= sizeof(EFI_DEVICE_PATH_PROTOCOL);
  }
  // For a 16-byte path and a 6-byte node this is 12 + 6 + 4 = 22 bytes; with a null Path it is 6 +
  // 4 = 10.
  UINT8 *buffer = static_cast<UINT8 *>(PoolAlloc(Context, pathSize + nodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (buffer == nullptr) return nullptr;
  if (pathSize != 0) CopyBytes(buffer, Path, pathSize);
  CopyBytes(buffer + pathSize, Node, nodeSize);
  CopyBytes(buffer + pathSize + nodeSize, &EndEntireNode, sizeof(EndEntireNode));
  return AsPath(buffer);
}

EFI_DEVICE_PATH_PROTOCOL *DpAddInstance(const SharedContext &Context, const EFI_DEVICE_PATH_PROTOCOL *First,
                                        const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (Second == nullptr) return nullptr;
  if (First == nullptr) return DpClone(Context, Second);
  UINTN firstSize = RawSize(First);
  UINTN secondSize = RawSize(Second);
  // The last four bytes of First become the separator: they must be its end
  // node, or a real node's header would be overwritten.
  if (firstSize < sizeof(EFI_DEVICE_PATH_PROTOCOL) || secondSize == 0) return nullptr;
  const auto *firstEnd =
      reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes(First) + firstSize - sizeof(EndEntireNode));
  if (!IsDevicePathEnd(firstEnd)) return nullptr;
  UINT8 *buffer = static_cast<UINT8 *>(PoolAlloc(Context, firstSize + secondSize));
  if (buffer == nullptr) return nullptr;
  CopyBytes(buffer, First, firstSize);
  // The copied end node is rewritten in place, so the block is just the sum of both sizes: with 16
  // and 20 bytes the separator sits at offset 12 and Second starts at 16. A First that already
  // holds several instances gets Second after its last one.
  CopyBytes(buffer + firstSize - sizeof(EndInstanceNode), &EndInstanceNode, sizeof(EndInstanceNode));
  CopyBytes(buffer + firstSize, Second, secondSize);
  return AsPath(buffer);
}

EFI_DEVICE_PATH_PROTOCOL *DpAddInstanceFree(const SharedContext &Context, EFI_DEVICE_PATH_PROTOCOL *First,
                                            const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr) return DpClone(Context, Second);
  if (Second == nullptr) return First;
  // First is consumed from here on, even when the join fails and null comes back, so the caller
  // must keep the result alone.
  EFI_DEVICE_PATH_PROTOCOL *joined = DpAddInstance(Context, First, Second);
  PoolRelease(Context, First);
  return joined;
}

EFI_DEVICE_PATH_PROTOCOL *DpNextInstance(const SharedContext &Context, EFI_DEVICE_PATH_PROTOCOL **Cursor,
                                         UINTN *InstanceSize) {
  if (InstanceSize != nullptr) *InstanceSize = 0;
  if (Cursor == nullptr || *Cursor == nullptr) return nullptr;
  if (!DpIsWellFormed(*Cursor)) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *start = *Cursor;
  EFI_DEVICE_PATH_PROTOCOL *node = start;
  while (!IsDevicePathEndType(node)) node = NextDevicePathNode(node);
  UINTN bodySize = static_cast<UINTN>(Bytes(node) - Bytes(start));
  *Cursor = IsDevicePathEnd(node) ? nullptr : NextDevicePathNode(node);
  // *Cursor has already moved on, so after a failed allocation the next call continues with the
  // following instance; *InstanceSize is still 0.
  UINT8 *buffer = static_cast<UINT8 *>(PoolAlloc(Context, bodySize + sizeof(EndEntireNode)));
  if (buffer == nullptr) return nullptr;
  CopyBytes(buffer, start, bodySize);
  CopyBytes(buffer + bodySize, &EndEntireNode, sizeof(EndEntireNode));
  if (InstanceSize != nullptr) *InstanceSize = bodySize + sizeof(EndEntireNode);
  return AsPath(buffer);
}

// The result points into Path and is not a separate allocation. In a path of several instances it
// is the last node of the first one.
EFI_DEVICE_PATH_PROTOCOL *DpLastNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || IsDevicePathEndType(Path)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *last = Path;
  const EFI_DEVICE_PATH_PROTOCOL *node = Path;
  while (!IsDevicePathEndType(node)) {
    // A node shorter than its header ends the walk rather than looping on it.
    if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    last = node;
    node = NextDevicePathNode(node);
  }
  return const_cast<EFI_DEVICE_PATH_PROTOCOL *>(last);
}

EFI_DEVICE_PATH_PROTOCOL *DpForFile(const SharedContext &Context, EFI_HANDLE Handle, const CHAR16 *FileName) {
  if (FileName == nullptr) return nullptr;
  UINTN characters = 0;
  while (FileName[characters] != 0) ++characters;
  // The longest name that fits has 32764 characters: 4 + 32765 * 2 = 65534 bytes. "x.efi" takes 4
  // + 6 * 2 = 16.
  UINTN nodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (characters + 1) * sizeof(CHAR16);
  // The node length is 16 bits wide.
  if (nodeSize > 0xFFFF) return nullptr;
  UINT8 *file = static_cast<UINT8 *>(PoolAlloc(Context, nodeSize + sizeof(EndEntireNode)));
  if (file == nullptr) return nullptr;
  auto *node = AsPath(file);
  node->Type = MEDIA_DEVICE_PATH;
  node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(node, nodeSize);
  CopyBytes(file + sizeof(EFI_DEVICE_PATH_PROTOCOL), FileName, (characters + 1) * sizeof(CHAR16));
  CopyBytes(file + nodeSize, &EndEntireNode, sizeof(EndEntireNode));
  if (Handle == nullptr) return node;
  auto *devicePath = ProtocolOn<EFI_DEVICE_PATH_PROTOCOL>(Context, Handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
  if (devicePath == nullptr) return node;
  // DpConcat copies both parts, so the file node is released whether or not the join worked. It
  // refuses a file-path node without a NUL, which is why the NUL was copied with the name.
  EFI_DEVICE_PATH_PROTOCOL *full = DpConcat(Context, devicePath, node);
  PoolRelease(Context, node);
  return full;
}

BOOLEAN DpEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  if (A == nullptr || B == nullptr) return A == B ? TRUE : FALSE;
  UINTN size = DpSize(A);
  if (size != DpSize(B)) return FALSE;
  return CompareBytes(A, B, size) == 0 ? TRUE : FALSE;
}

}  // namespace common
