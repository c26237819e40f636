// The platform's signature service: hashing and every SignedData operation
// of SignatureServiceProtocol, on the freestanding verifier.
#include "common/crypto/service.h"
#include "uefi/uefi.h"

namespace firmware::sigservice {
namespace {

// Static, never freed: consumers keep the interface pointer for the whole boot.
common::crypto::ServiceInstance gService;

}  // namespace
}  // namespace firmware::sigservice

extern "C" EFI_STATUS EFIAPI SignatureServiceEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  common::crypto::InitService(firmware::sigservice::gService, SystemTable->BootServices);
  EFI_HANDLE handle = nullptr;
  return SystemTable->BootServices->InstallProtocolInterface(
      &handle, &SignatureServiceProtocolGuid, EFI_NATIVE_INTERFACE, &firmware::sigservice::gService.Protocol);
}
