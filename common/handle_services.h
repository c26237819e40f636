// The firmware call patterns every driver repeats, written once: a protocol
// of a handle, and a copy of the memory map.
#pragma once

#include "common/shared_context.h"

namespace common {

// The interface of Guid on Handle, or NULL when there is no handle, the
// handle does not carry it (or carries it with a NULL interface) or there
// are no boot services.
template <typename T>
T *ProtocolOn(const SharedContext &Context, EFI_HANDLE Handle, const EFI_GUID &Guid) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  void *interface = nullptr;
  if (bs == nullptr || Handle == nullptr || EFI_ERROR(bs->HandleProtocol(Handle, &Guid, &interface))) return nullptr;
  return static_cast<T *>(interface);
}

// A memory map in new pool; Buffer is the caller's to release.
struct MemoryMapCopy {
  UINT8 *Buffer;
  UINTN Size;  // bytes of descriptors GetMemoryMap wrote
  UINTN Key;
  UINTN DescriptorSize;  // at least sizeof(EFI_MEMORY_DESCRIPTOR)
  UINT32 DescriptorVersion;
};

// Asks for the size, then reads the map into a buffer SpareDescriptors
// larger (allocating the buffer may itself split a map entry). Refuses a
// descriptor size below sizeof(EFI_MEMORY_DESCRIPTOR); Map is all zero on
// failure.
[[nodiscard]] EFI_STATUS CopyMemoryMap(const SharedContext &Context, UINTN SpareDescriptors, MemoryMapCopy *Map);

}  // namespace common
