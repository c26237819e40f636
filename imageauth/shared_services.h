// The platform services both drivers use, on imageauth's context. They
// differ from bootselect's in two ways: paths are sized and copied only when
// well formed (DpSizeIfWellFormed, DpCloneIfWellFormed: nothing is ever sized
// or copied past a broken node), and a protocol notification is signalled
// once right after it is registered, so it also sees the instances installed
// before it.
#pragma once

#include "common/device_path_services.h"
#include "common/event_services.h"
#include "common/handle_services.h"
#include "common/memory_ops.h"
#include "common/pool_ptr.h"
#include "common/pool_services.h"
#include "common/table_services.h"
#include "common/variable_services.h"
#include "common/print.h"
#include "imageauth/driver_state.h"
#include "uefi/uefi.h"

namespace imageauth {

// The shared services of common/, on imageauth's own context.
[[nodiscard]] inline void *PoolAllocOfType(EFI_MEMORY_TYPE Type, UINTN Size) {
  return common::PoolAllocOfType(Services(), Type, Size);
}
[[nodiscard]] inline void *PoolAllocCopyOfType(EFI_MEMORY_TYPE Type, UINTN Size, const void *Source) {
  return common::PoolAllocCopyOfType(Services(), Type, Size, Source);
}
[[nodiscard]] inline void *PoolAlloc(UINTN Size) { return common::PoolAlloc(Services(), Size); }
[[nodiscard]] inline void *PoolAllocZeroed(UINTN Size) { return common::PoolAllocZeroed(Services(), Size); }
[[nodiscard]] inline void *PoolAllocCopy(UINTN Size, const void *Source) {
  return common::PoolAllocCopy(Services(), Size, Source);
}
inline void PoolRelease(void *Buffer) { common::PoolRelease(Services(), Buffer); }
// An owner of a pool buffer of imageauth's, released when it goes.
template <typename T>
common::PoolPtr<T> PoolOwner(T *Buffer) {
  return common::PoolPtr<T>(Services(), Buffer);
}

// imageauth sizes and copies only well-formed paths.
using common::DpIsWellFormed;
using common::DpLastNode;
using common::DpSizeIfWellFormed;
[[nodiscard]] inline EFI_DEVICE_PATH_PROTOCOL *DpCloneIfWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return common::DpCloneIfWellFormed(Services(), Path);
}

inline void *FindConfigurationTable(const EFI_GUID *Guid) { return common::FindConfigurationTable(Services(), Guid); }
inline void *HobList() { return common::HobList(Services()); }
inline EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Guid) { return common::FindGuidHob(Services(), Guid); }
using common::GuidHobData;
using common::GuidHobDataSize;

[[nodiscard]] inline EFI_STATUS VarReadAlloc(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size,
                                             void **Buffer) {
  return common::VarReadAlloc(Services(), Name, Guid, Attributes, Size, Buffer);
}

// Registered notifications are signalled once at registration (the context
// of ResetDriverState asks for it), so they also see earlier instances.
inline EFI_STATUS NotifyOnProtocol(const EFI_GUID *Guid, EFI_EVENT_NOTIFY NotifyFunction, EFI_EVENT *Event,
                                   void **Registration) {
  return common::NotifyOnProtocol(Services(), Guid, NotifyFunction, Event, Registration);
}

// The interface of Guid on Handle, or NULL.
template <typename T>
T *ProtocolOn(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  return common::ProtocolOn<T>(Services(), Handle, Guid);
}

// Formatting allocates nothing, so both drivers use the one engine as it is.
using common::FormatToBuffer;

}  // namespace imageauth
