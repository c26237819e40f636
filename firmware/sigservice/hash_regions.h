// HashRegions of the firmware signature service: the digest of a list of
// memory regions taken as one message.
#pragma once

#include "zynboot/signature_service.h"

namespace firmware::sigservice {

EFI_STATUS EFIAPI HashRegions(SignatureServiceProtocol *This, const EFI_GUID *HashAlgorithm, UINTN RegionCount,
                              const void *const *RegionAddresses, const UINTN *RegionLengths, UINT8 *Digest);

}  // namespace firmware::sigservice
