/*
 * Wraps a context's AllocatePool and FreePool so that failure shows only as a null pointer. Each
 * allocating function ends up in PoolAllocOfType, and the variants then zero or fill the buffer;
 * those without a type argument use EfiBootServicesData.
 */
#include "common/pool_services.h"

#include "common/memory_ops.h"

namespace common {

void *PoolAllocOfType(const SharedContext &Context, EFI_MEMORY_TYPE Type, UINTN Size) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  if (bs == nullptr) return nullptr;
  void *buffer = nullptr;
  if (EFI_ERROR(bs->AllocatePool(Type, Size, &buffer))) return nullptr;
  return buffer;
}

void *PoolAllocZeroedOfType(const SharedContext &Context, EFI_MEMORY_TYPE Type, UINTN Size) {
  void *buffer = PoolAllocOfType(Context, Type, Size);
  if (buffer != nullptr) ZeroBytes(buffer, Size);
  return buffer;
}

void *PoolAllocCopyOfType(const SharedContext &Context, EFI_MEMORY_TYPE Type, UINTN Size, const void *Source) {
  // Checked before allocating, so a refusal leaves nothing to release. A null Source is accepted
  // with Size 0.
  if (Source == nullptr && Size != 0) return nullptr;
  void *buffer = PoolAllocOfType(Context, Type, Size);
  if (buffer != nullptr && Size != 0) CopyBytes(buffer, Source, Size);
  return buffer;
}

void *PoolAlloc(const SharedContext &Context, UINTN Size) {
  return PoolAllocOfType(Context, EfiBootServicesData, Size);
}

void *PoolAllocZeroed(const SharedContext &Context, UINTN Size) {
  return PoolAllocZeroedOfType(Context, EfiBootServicesData, Size);
}

void *PoolAllocCopy(const SharedContext &Context, UINTN Size, const void *Source) {
  return PoolAllocCopyOfType(Context, EfiBootServicesData, Size, Source);
}

void *PoolResize(const SharedContext &Context, UINTN OldSize, UINTN NewSize, void *Old) {
  void *buffer = PoolAllocZeroed(Context, NewSize);
  if (buffer != nullptr && Old != nullptr) {
    // Growing from 8 to 12 bytes copies 8 and leaves the last 4 zero; shrinking from 12 to 8
    // copies 8. Old must hold at least the bytes copied.
    CopyBytes(buffer, Old, OldSize < NewSize ? OldSize : NewSize);
    PoolRelease(Context, Old);
  }
  return buffer;
}

void PoolRelease(const SharedContext &Context, void *Buffer) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  // Ignoring null lets an owner such as PoolPtr release unconditionally, even after handing its
  // buffer on.
  if (Buffer == nullptr || bs == nullptr) return;
  bs->FreePool(Buffer);
}

}  // namespace common
