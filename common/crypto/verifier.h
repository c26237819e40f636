// VerifySignedData of the signature service, freestanding: every operation
// of SignatureServiceProtocol (uefi/protocol/signature_service.h) answered
// from the bytes alone, with the acceptance policy of
// docs/signature-policy.md. No state is kept between calls: each call
// parses again (parsing costs no public-key operation), so operation 0 has
// nothing to release.
//
// Pool is where working memory comes from and where the certificate lists
// of operations 0x11 and 0x12 are allocated; the caller releases those with
// the matching free (FreePool in firmware).
#pragma once

#include "common/crypto/signed_data.h"
#include "zynboot/signature_service.h"

namespace common::crypto {

EFI_STATUS VerifySignedData(const Allocator &pool, const void *signedData, UINTN signedDataSize,
                            const void *trustedData, UINTN trustedDataSize, void **data, UINTN *dataSize,
                            UINT8 operation, UINT32 flags);

// The structure and algorithm rules alone (what every operation requires
// before it does anything): EFI_SUCCESS, EFI_UNSUPPORTED or
// EFI_OUT_OF_RESOURCES.
EFI_STATUS CheckSignedDataPolicy(const Allocator &pool, const void *signedData, UINTN signedDataSize);

}  // namespace common::crypto
