// Pool services, compiled into each driver inside its own namespace:
//   namespace bootselect {
//   #include "common/pool_services.inl"
//   }
// The including namespace provides BootServices() returning its
// EFI_BOOT_SERVICES pointer (NULL before the driver entry keeps it).

void *PoolAllocOfType(EFI_MEMORY_TYPE Type, UINTN Size) {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr) return nullptr;
  void *buffer = nullptr;
  if (EFI_ERROR(bs->AllocatePool(Type, Size, &buffer))) return nullptr;
  return buffer;
}

void *PoolAllocZeroedOfType(EFI_MEMORY_TYPE Type, UINTN Size) {
  void *buffer = PoolAllocOfType(Type, Size);
  if (buffer != nullptr) common::ZeroBytes(buffer, Size);
  return buffer;
}

void *PoolAllocCopyOfType(EFI_MEMORY_TYPE Type, UINTN Size, const void *Source) {
  if (Source == nullptr && Size != 0) return nullptr;
  void *buffer = PoolAllocOfType(Type, Size);
  if (buffer != nullptr && Size != 0) common::CopyBytes(buffer, Source, Size);
  return buffer;
}

void *PoolAlloc(UINTN Size) { return PoolAllocOfType(EfiBootServicesData, Size); }

void *PoolAllocZeroed(UINTN Size) { return PoolAllocZeroedOfType(EfiBootServicesData, Size); }

void *PoolAllocCopy(UINTN Size, const void *Source) { return PoolAllocCopyOfType(EfiBootServicesData, Size, Source); }

void *PoolResize(UINTN OldSize, UINTN NewSize, void *Old) {
  void *buffer = PoolAllocZeroed(NewSize);
  if (buffer != nullptr && Old != nullptr) {
    common::CopyBytes(buffer, Old, OldSize < NewSize ? OldSize : NewSize);
    PoolRelease(Old);
  }
  return buffer;
}

void PoolRelease(void *Buffer) {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (Buffer == nullptr || bs == nullptr) return;
  bs->FreePool(Buffer);
}
