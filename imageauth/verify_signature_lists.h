// A walk over the EFI_SIGNATURE_LIST records of a db, dbx or dbt variable.
// Every size comes from the variable. A list whose sizes do not describe
// whole entries inside it makes the rest of the variable unreadable: the
// walk cannot know where the next list starts, nor what the list meant to
// hold. Callers decide what that means (dbx refuses, db and dbt trust no
// further).
#pragma once

#include "imageauth/decisions.h"

namespace imageauth {

// The list types whose entries have a size fixed by their type: image
// digests (exactly the hash) and certificate hashes (the to-be-signed hash,
// then normally an EFI_TIME).
struct HashListType {
  const EFI_GUID *Type;
  UINT32 HashSize;
  BOOLEAN CertificateHash;
  const EFI_GUID *Algorithm;  // for HashRegions
};

inline constexpr HashListType HashListTypes[] = {
    {&EFI_CERT_SHA1_GUID, 20, FALSE, &EFI_HASH_ALGORITHM_SHA1_GUID},
    {&EFI_CERT_SHA224_GUID, 28, FALSE, &EFI_HASH_ALGORITHM_SHA224_GUID},
    {&EFI_CERT_SHA256_GUID, 32, FALSE, &EFI_HASH_ALGORITHM_SHA256_GUID},
    {&EFI_CERT_SHA384_GUID, 48, FALSE, &EFI_HASH_ALGORITHM_SHA384_GUID},
    {&EFI_CERT_SHA512_GUID, 64, FALSE, &EFI_HASH_ALGORITHM_SHA512_GUID},
    {&EFI_CERT_X509_SHA256_GUID, 32, TRUE, &EFI_HASH_ALGORITHM_SHA256_GUID},
    {&EFI_CERT_X509_SHA384_GUID, 48, TRUE, &EFI_HASH_ALGORITHM_SHA384_GUID},
    {&EFI_CERT_X509_SHA512_GUID, 64, TRUE, &EFI_HASH_ALGORITHM_SHA512_GUID},
};

inline const HashListType *FindHashListType(const EFI_GUID &type) {
  for (const HashListType &known : HashListTypes) {
    if (GuidEqual(type, *known.Type)) return &known;
  }
  return nullptr;
}

struct SignatureListView {
  EFI_SIGNATURE_LIST Header;
  UINTN EntriesOffset;  // from the start of the variable data
  UINTN EntryCount;
};

enum class ListWalk { List, End, Malformed };

// Reads the list at *Offset and moves *Offset past it.
inline ListWalk NextSignatureList(const UINT8 *Data, UINTN DataSize, UINTN *Offset, SignatureListView *View) {
  if (Data == nullptr || *Offset >= DataSize) return ListWalk::End;
  UINTN start = *Offset;
  if (DataSize - start < sizeof(EFI_SIGNATURE_LIST)) return ListWalk::Malformed;
  common::CopyBytes(&View->Header, Data + start, sizeof(EFI_SIGNATURE_LIST));
  UINTN listSize = View->Header.SignatureListSize;
  if (listSize < sizeof(EFI_SIGNATURE_LIST) || listSize > DataSize - start) return ListWalk::Malformed;
  UINTN body = listSize - sizeof(EFI_SIGNATURE_LIST);
  // An entry must at least hold its owner GUID; a zero size would divide by
  // zero.
  UINTN entrySize = View->Header.SignatureSize;
  if (View->Header.SignatureHeaderSize > body || entrySize < EFI_SIGNATURE_DATA_HEADER_SIZE) {
    return ListWalk::Malformed;
  }
  UINTN entries = body - View->Header.SignatureHeaderSize;
  if (entries % entrySize != 0) return ListWalk::Malformed;
  // A digest list must hold digests of its type; a certificate-hash entry
  // must at least hold its hash.
  if (const HashListType *known = FindHashListType(View->Header.SignatureType)) {
    UINTN dataSize = entrySize - EFI_SIGNATURE_DATA_HEADER_SIZE;
    if (known->CertificateHash ? dataSize < known->HashSize : dataSize != known->HashSize) {
      return ListWalk::Malformed;
    }
  }
  *Offset = start + listSize;
  View->EntriesOffset = start + sizeof(EFI_SIGNATURE_LIST) + View->Header.SignatureHeaderSize;
  View->EntryCount = entries / entrySize;
  return ListWalk::List;
}

}  // namespace imageauth
