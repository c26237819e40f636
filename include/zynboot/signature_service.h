// SignatureServiceProtocol: the platform's cryptographic service. imageauth
// does no cryptography of its own; every PKCS#7 SignedData operation and every
// digest goes through this interface, which another firmware driver publishes.
//
// VerifySignedData(This, SignedData, SignedDataSize, TrustedData,
//                  TrustedDataSize, Data, DataSize, Operation, Flags)
//   SignedData is the DER PKCS#7 ContentInfo of an Authenticode signature
//   (the bytes after the WIN_CERTIFICATE header), exactly the DER element:
//   imageauth checks the entry's padding (at most 7 zero bytes, up to the
//   8-byte boundary of header and DER) and leaves it out. Data and DataSize
//   are in/out and their meaning depends on the operation:
//
//   op    flags  TrustedData              *Data / *DataSize on entry -> on success
//   0x06  1      none                     one-byte buffer / 0 -> byte = digest
//                                         algorithm (0 SHA-1, 1 SHA-256,
//                                         2 SHA-384, 3 SHA-512)
//   0x01  3      db entry (DER X.509)     image digest / its size; succeeds when
//                                         the signer chains to the entry and the
//                                         signed content digest equals the image
//                                         digest
//   0x0C  3      dbx entry data           image digest / its size; succeeds when
//                                         the signer chain holds the forbidden
//                                         certificate (or one whose to-be-signed
//                                         hash the entry names). A certificate-
//                                         hash entry is always exactly hash + 16
//                                         bytes (48, 64 or 80: the algorithm
//                                         follows from the size; the EFI_TIME is
//                                         zero when the dbx entry had no room)
//   0x10  3      dbt entry (DER X.509)    image digest / its size -> *DataSize =
//                                         signing time of the RFC 3161 timestamp,
//                                         seconds since 1970-01-01 UTC
//   0x12  3      none                     -> *Data = certificate list (signer
//                                         chain, signer first), *DataSize = bytes
//   0x11  3      none                     -> *Data = certificate list (the other
//                                         certificates carried)
//   0x00  0      none                     ends the use of this SignedData
//
//   A certificate list is a boot-services pool buffer the caller releases
//   with FreePool: byte 0 is the count N, then N packed
//   SIGNATURE_SERVICE_CERT_ITEM records. Their certificate addresses point
//   into the service's copy of the SignedData and stay valid until operation 0.
//
// HashRegions(This, HashAlgorithm, RegionCount, RegionAddresses,
//             RegionLengths, Digest)
//   Digest of the concatenation of the regions, in order, with the algorithm
//   named by an EFI_HASH_ALGORITHM_*_GUID (uefi/hash_algorithm.h), written to
//   the caller's 64-byte buffer. EFI_SUCCESS, EFI_INVALID_PARAMETER (NULL
//   argument), EFI_UNSUPPORTED (unknown algorithm) or EFI_DEVICE_ERROR.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/hash_algorithm.h"
#include "uefi/status.h"

inline constexpr EFI_GUID SignatureServiceProtocolGuid = MakeGuid("5F87BA17-957D-433D-9E15-C0E7C8798899");

// Operations of VerifySignedData.
inline constexpr UINT8 SIGNED_DATA_OP_RELEASE = 0x00;
inline constexpr UINT8 SIGNED_DATA_OP_VERIFY_TRUSTED = 0x01;
inline constexpr UINT8 SIGNED_DATA_OP_DIGEST_ALGORITHM = 0x06;
inline constexpr UINT8 SIGNED_DATA_OP_CHECK_FORBIDDEN = 0x0C;
inline constexpr UINT8 SIGNED_DATA_OP_VERIFY_TIMESTAMP = 0x10;
inline constexpr UINT8 SIGNED_DATA_OP_OTHER_CERTIFICATES = 0x11;
inline constexpr UINT8 SIGNED_DATA_OP_SIGNER_CHAIN = 0x12;

// Flags passed with the operations.
inline constexpr UINT32 SIGNED_DATA_FLAGS_NONE = 0;
inline constexpr UINT32 SIGNED_DATA_FLAGS_QUERY = 1;
inline constexpr UINT32 SIGNED_DATA_FLAGS_VERIFY = 3;

// Digest algorithm byte of operation 6.
inline constexpr UINT8 SIGNED_DATA_ALG_SHA1 = 0;
inline constexpr UINT8 SIGNED_DATA_ALG_SHA256 = 1;
inline constexpr UINT8 SIGNED_DATA_ALG_SHA384 = 2;
inline constexpr UINT8 SIGNED_DATA_ALG_SHA512 = 3;

// Largest digest HashRegions writes.
inline constexpr UINTN SIGNATURE_SERVICE_MAX_DIGEST_SIZE = 64;

#pragma pack(push, 1)
struct SIGNATURE_SERVICE_CERT_ITEM {
  UINT32 CertSize;
  UINT64 CertAddress;
};
#pragma pack(pop)
static_assert(sizeof(SIGNATURE_SERVICE_CERT_ITEM) == 12);

struct SignatureServiceProtocol;

using SIGNATURE_SERVICE_VERIFY_SIGNED_DATA = EFI_STATUS(EFIAPI *)(SignatureServiceProtocol *This,
                                                                  const void *SignedData, UINTN SignedDataSize,
                                                                  const void *TrustedData, UINTN TrustedDataSize,
                                                                  void **Data, UINTN *DataSize, UINT8 Operation,
                                                                  UINT32 Flags);
using SIGNATURE_SERVICE_HASH_REGIONS = EFI_STATUS(EFIAPI *)(SignatureServiceProtocol *This,
                                                            const EFI_GUID *HashAlgorithm, UINTN RegionCount,
                                                            const void *const *RegionAddresses,
                                                            const UINTN *RegionLengths, UINT8 *Digest);

struct SignatureServiceProtocol {
  void *Reserved;  // first slot: not used by imageauth
  SIGNATURE_SERVICE_VERIFY_SIGNED_DATA VerifySignedData;
  SIGNATURE_SERVICE_HASH_REGIONS HashRegions;
};
static_assert(offsetof(SignatureServiceProtocol, VerifySignedData) == 8);
static_assert(offsetof(SignatureServiceProtocol, HashRegions) == 16);
static_assert(sizeof(SignatureServiceProtocol) == 24);
