/*
 * Connects the protocol's function table to the verifier. InitService fills the table and stores
 * the boot services pointer; a later verify call finds its instance through the interface pointer
 * and lends the verifier an allocator over that firmware pool. HashRegions uses no instance state,
 * so it goes into the table directly.
 */
#include "common/crypto/service.h"

#include "common/crypto/hash_regions.h"
#include "common/crypto/verifier.h"

namespace common::crypto {
namespace {

void *PoolAllocate(void *context, UINTN size) {
  auto *bootServices = static_cast<EFI_BOOT_SERVICES *>(context);
  void *block = nullptr;
  // Asking for at least one byte leaves null with a single meaning, that the allocation failed.
  if (size == 0) size = 1;
  if (EFI_ERROR(bootServices->AllocatePool(EfiBootServicesData, size, &block))) return nullptr;
  return block;
}

void PoolFree(void *context, void *block) { static_cast<EFI_BOOT_SERVICES *>(context)->FreePool(block); }

EFI_STATUS EFIAPI ServiceVerifySignedData(SignatureServiceProtocol *This, const void *SignedData, UINTN SignedDataSize,
                                          const void *TrustedData, UINTN TrustedDataSize, void **Data, UINTN *DataSize,
                                          UINT8 Operation, UINT32 Flags) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *instance = reinterpret_cast<ServiceInstance *>(This);
  // Without boot services there is no pool to build the allocator on.
  if (instance->BootServices == nullptr) return EFI_NOT_READY;
  Allocator pool{instance->BootServices, PoolAllocate, PoolFree};
  return VerifySignedData(pool, SignedData, SignedDataSize, TrustedData, TrustedDataSize, Data, DataSize, Operation,
                          Flags);
}

}  // namespace

void InitService(ServiceInstance &instance, EFI_BOOT_SERVICES *bootServices) {
  instance.Protocol.Reserved = nullptr;
  instance.Protocol.VerifySignedData = ServiceVerifySignedData;
  instance.Protocol.HashRegions = HashRegions;
  instance.BootServices = bootServices;
}

}  // namespace common::crypto
