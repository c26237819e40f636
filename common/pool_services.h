// Pool services. Buffers handed out are owned by the caller and go back
// through PoolRelease; every allocation is NULL on failure, never a reason
// (and NULL while the context has no boot services).
#pragma once

#include "common/shared_context.h"

namespace common {

[[nodiscard]] void *PoolAllocOfType(const SharedContext &Context, EFI_MEMORY_TYPE Type, UINTN Size);
[[nodiscard]] void *PoolAllocZeroedOfType(const SharedContext &Context, EFI_MEMORY_TYPE Type, UINTN Size);
[[nodiscard]] void *PoolAllocCopyOfType(const SharedContext &Context, EFI_MEMORY_TYPE Type, UINTN Size,
                                        const void *Source);

// EfiBootServicesData pool.
[[nodiscard]] void *PoolAlloc(const SharedContext &Context, UINTN Size);
[[nodiscard]] void *PoolAllocZeroed(const SharedContext &Context, UINTN Size);
[[nodiscard]] void *PoolAllocCopy(const SharedContext &Context, UINTN Size, const void *Source);
// New zeroed pool of NewSize holding min(OldSize, NewSize) bytes of Old;
// Old is released only when the new buffer exists, so on NULL it stays valid.
[[nodiscard]] void *PoolResize(const SharedContext &Context, UINTN OldSize, UINTN NewSize, void *Old);
void PoolRelease(const SharedContext &Context, void *Buffer);

}  // namespace common
