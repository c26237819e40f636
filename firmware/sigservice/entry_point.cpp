// The platform's signature service, first version: hashing for imageauth's
// Authenticode digests. PKCS#7 verification comes later; until then every
// SignedData operation is refused as unsupported, which imageauth treats as
// "not verified" and so fails closed.
#include "firmware/sigservice/hash_regions.h"
#include "uefi/uefi.h"

namespace firmware::sigservice {
namespace {

EFI_STATUS EFIAPI VerifySignedData(SignatureServiceProtocol *, const void *, UINTN, const void *, UINTN, void **,
                                   UINTN *, UINT8, UINT32) {
  return EFI_UNSUPPORTED;
}

// Static, never freed: consumers keep the interface pointer for the whole boot.
SignatureServiceProtocol gService = {nullptr, VerifySignedData, HashRegions};

}  // namespace
}  // namespace firmware::sigservice

extern "C" EFI_STATUS EFIAPI SignatureServiceEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE handle = nullptr;
  return SystemTable->BootServices->InstallProtocolInterface(&handle, &SignatureServiceProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &firmware::sigservice::gService);
}
