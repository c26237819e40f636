/*
 * Takes a snapshot of the firmware memory map into pool memory. The first GetMemoryMap call only
 * measures, the second fills the buffer, and Map receives the result once both have passed their
 * checks.
 */
#include "common/handle_services.h"

#include "common/memory_ops.h"
#include "common/pool_services.h"

namespace common {

EFI_STATUS CopyMemoryMap(const SharedContext &Context, UINTN SpareDescriptors, MemoryMapCopy *Map) {
  if (Map == nullptr) return EFI_INVALID_PARAMETER;
  ZeroBytes(Map, sizeof(*Map));
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  if (bs == nullptr) return EFI_NOT_READY;
  UINTN size = 0;
  UINTN key = 0;
  UINTN descriptorSize = 0;
  UINT32 version = 0;
  EFI_STATUS status = bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  // A zero size should give EFI_BUFFER_TOO_SMALL; an unexpected success becomes EFI_DEVICE_ERROR,
  // so callers never see success with an empty map.
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  // Also rules out a zero divisor in the overflow check below.
  if (descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_UNSUPPORTED;
  // Spare slots that would overflow the size are not worth a map.
  if (SpareDescriptors > (~static_cast<UINTN>(0) - size) / descriptorSize) return EFI_OUT_OF_RESOURCES;
  size += SpareDescriptors * descriptorSize;
  auto *buffer = static_cast<UINT8 *>(PoolAlloc(Context, size));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  // On input size is the buffer's capacity, spare slots included; on output it is the bytes
  // written.
  status = bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key, &descriptorSize, &version);
  if (!EFI_ERROR(status) && descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) status = EFI_UNSUPPORTED;
  if (EFI_ERROR(status)) {
    PoolRelease(Context, buffer);
    return status;
  }
  *Map = MemoryMapCopy{buffer, size, key, descriptorSize, version};
  return EFI_SUCCESS;
}

}  // namespace common
