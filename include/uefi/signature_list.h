// Signature database records (UEFI 2.10, section 32.4.1): the contents of
// db, dbx and dbt.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/time.h"

inline constexpr EFI_GUID EFI_CERT_SHA1_GUID = MakeGuid("826CA512-CF10-4AC9-B187-BE01496631BD");
inline constexpr EFI_GUID EFI_CERT_SHA224_GUID = MakeGuid("0B6E5233-A65C-44C9-9407-D9AB83BFC8BD");
inline constexpr EFI_GUID EFI_CERT_SHA256_GUID = MakeGuid("C1C41626-504C-4092-ACA9-41F936934328");
inline constexpr EFI_GUID EFI_CERT_SHA384_GUID = MakeGuid("FF3E5307-9FD0-48C9-85F1-8AD56C701E01");
inline constexpr EFI_GUID EFI_CERT_SHA512_GUID = MakeGuid("093E0FAE-A6C4-4F50-9F1B-D41E2B89C19A");
inline constexpr EFI_GUID EFI_CERT_RSA2048_GUID = MakeGuid("3C5766E8-269C-4E34-AA14-ED776E85B3B6");
inline constexpr EFI_GUID EFI_CERT_RSA2048_SHA1_GUID = MakeGuid("67F8444F-8743-48F1-A328-1EAAB8736080");
inline constexpr EFI_GUID EFI_CERT_RSA2048_SHA256_GUID = MakeGuid("E2B36190-879B-4A3D-AD8D-F2E7BBA32784");
inline constexpr EFI_GUID EFI_CERT_X509_GUID = MakeGuid("A5C059A1-94E4-4AA7-87B5-AB155C2BF072");
inline constexpr EFI_GUID EFI_CERT_X509_SHA256_GUID = MakeGuid("3BD2A492-96C0-4079-B420-FCF98EF103ED");
inline constexpr EFI_GUID EFI_CERT_X509_SHA384_GUID = MakeGuid("7076876E-80C2-4EE6-AAD2-28B349A6865B");
inline constexpr EFI_GUID EFI_CERT_X509_SHA512_GUID = MakeGuid("446DBF63-2502-4CDA-BCFA-2465D2B0FE9D");
// The CertType GUIDs of WIN_CERTIFICATE_UEFI_GUID live with the certificate
// table records in uefi/pe_image.h.

#pragma pack(push, 1)

// A list of signatures of one type. SignatureListSize covers the 28-byte
// header, SignatureHeaderSize bytes of type-specific header and the entries,
// each SignatureSize bytes (an EFI_SIGNATURE_DATA). All three sizes come from
// a variable: check them against the data before walking.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
};
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);

struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
  UINT8 SignatureData[1];  // SignatureSize - 16 bytes
};
inline constexpr UINTN EFI_SIGNATURE_DATA_HEADER_SIZE = 16;

// Entry data of the EFI_CERT_X509_SHA*_GUID kinds: the hash of a
// certificate's to-be-signed part and the time it was revoked.
struct EFI_CERT_X509_SHA256 {
  UINT8 ToBeSignedHash[32];
  EFI_TIME TimeOfRevocation;
};
struct EFI_CERT_X509_SHA384 {
  UINT8 ToBeSignedHash[48];
  EFI_TIME TimeOfRevocation;
};
struct EFI_CERT_X509_SHA512 {
  UINT8 ToBeSignedHash[64];
  EFI_TIME TimeOfRevocation;
};
static_assert(sizeof(EFI_CERT_X509_SHA256) == 48);
static_assert(sizeof(EFI_CERT_X509_SHA384) == 64);
static_assert(sizeof(EFI_CERT_X509_SHA512) == 80);

#pragma pack(pop)
