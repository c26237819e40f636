// Declarations of the pool services; included inside a driver's namespace
// (see pool_services.inl). Buffers handed out are owned by the caller and
// go back through PoolRelease.

void *PoolAllocOfType(EFI_MEMORY_TYPE Type, UINTN Size);
void *PoolAllocZeroedOfType(EFI_MEMORY_TYPE Type, UINTN Size);
void *PoolAllocCopyOfType(EFI_MEMORY_TYPE Type, UINTN Size, const void *Source);

// EfiBootServicesData pool; NULL on failure, never a reason.
void *PoolAlloc(UINTN Size);
void *PoolAllocZeroed(UINTN Size);
void *PoolAllocCopy(UINTN Size, const void *Source);
// New zeroed pool of NewSize holding min(OldSize, NewSize) bytes of Old;
// Old is released only when the new buffer exists, so on NULL it stays valid.
void *PoolResize(UINTN OldSize, UINTN NewSize, void *Old);
void PoolRelease(void *Buffer);
