// Device path services. Every path returned is new pool owned by the
// caller; the ones that allocate take the caller's context.
//
// Two ways to size a path: DpSize follows any path the walk can follow
// (what bootselect sizes and copies), DpSizeIfWellFormed answers 0 for a
// path that fails DpIsWellFormed, so nothing is sized or copied past a
// broken node (what imageauth sizes and copies). DpClone and
// DpCloneIfWellFormed copy what the one of the same rule sizes.
#pragma once

#include "common/shared_context.h"

namespace common {

inline constexpr EFI_DEVICE_PATH_PROTOCOL EndEntireNode = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
inline constexpr EFI_DEVICE_PATH_PROTOCOL EndInstanceNode = {
    END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {4, 0}};
// Largest path DpValidate accepts.
inline constexpr UINTN DpValidateLimit = 0x10000;

// Bytes up to and including the end-entire node; 0 for NULL. Stops at a
// node of type 0 or length 0 (the size so far is returned).
UINTN DpSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
// DpSize of a well-formed path; 0 for NULL or a path DpIsWellFormed refuses.
UINTN DpSizeIfWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path);
[[nodiscard]] EFI_DEVICE_PATH_PROTOCOL *DpClone(const SharedContext &Context, const EFI_DEVICE_PATH_PROTOCOL *Path);
[[nodiscard]] EFI_DEVICE_PATH_PROTOCOL *DpCloneIfWellFormed(const SharedContext &Context,
                                                            const EFI_DEVICE_PATH_PROTOCOL *Path);
[[nodiscard]] EFI_DEVICE_PATH_PROTOCOL *DpConcat(const SharedContext &Context, const EFI_DEVICE_PATH_PROTOCOL *First,
                                                 const EFI_DEVICE_PATH_PROTOCOL *Second);
[[nodiscard]] EFI_DEVICE_PATH_PROTOCOL *DpAddNode(const SharedContext &Context, const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                  const EFI_DEVICE_PATH_PROTOCOL *Node);
[[nodiscard]] EFI_DEVICE_PATH_PROTOCOL *DpAddInstance(const SharedContext &Context,
                                                      const EFI_DEVICE_PATH_PROTOCOL *First,
                                                      const EFI_DEVICE_PATH_PROTOCOL *Second);
// DpAddInstance, then releases First.
[[nodiscard]] EFI_DEVICE_PATH_PROTOCOL *DpAddInstanceFree(const SharedContext &Context, EFI_DEVICE_PATH_PROTOCOL *First,
                                                          const EFI_DEVICE_PATH_PROTOCOL *Second);
// Copy of the instance at *Cursor, ended by an end-entire node; moves
// *Cursor to the next instance or to NULL after the last.
[[nodiscard]] EFI_DEVICE_PATH_PROTOCOL *DpNextInstance(const SharedContext &Context, EFI_DEVICE_PATH_PROTOCOL **Cursor,
                                                       UINTN *InstanceSize);
// The last node before the first end node (of either kind).
EFI_DEVICE_PATH_PROTOCOL *DpLastNode(const EFI_DEVICE_PATH_PROTOCOL *Path);
// The check applied before an outside device path is stored or connected.
[[nodiscard]] EFI_STATUS DpValidate(const EFI_DEVICE_PATH_PROTOCOL *Path);
[[nodiscard]] BOOLEAN DpIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path);
// A file-path node for FileName, behind Handle's device path when it has one.
[[nodiscard]] EFI_DEVICE_PATH_PROTOCOL *DpForFile(const SharedContext &Context, EFI_HANDLE Handle,
                                                  const CHAR16 *FileName);
// Same DpSize and same bytes.
BOOLEAN DpEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

}  // namespace common
