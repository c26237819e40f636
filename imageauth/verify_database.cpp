// Lookups in the Secure Boot databases. db, dbx and dbt are read afresh for
// every lookup; a dbx that exists but cannot be read forbids everything.
#include "imageauth/decisions.h"
#include "imageauth/verify_der.h"
#include "imageauth/verify_signature_lists.h"

namespace imageauth {

namespace {

enum class ListKind { Skipped, Certificate, Hash, CertificateHash };

// Which lists a lookup searches. Certificate hashes only forbid; a dbt entry
// is a timestamp authority or nothing, so a digest there dates no signature.
// SHA-1 image digests only ever forbid.
ListKind KindOf(const EFI_GUID &type, UINT8 operation) {
  const DigestRecord &digest = State().CurrentDigest;
  if (GuidEqual(type, EFI_CERT_X509_GUID)) return ListKind::Certificate;
  if (operation == SIGNED_DATA_OP_VERIFY_TIMESTAMP) return ListKind::Skipped;
  bool forbidding = operation == SIGNED_DATA_OP_CHECK_FORBIDDEN;
  if (digest.Size != 0 && (forbidding || digest.Size >= 32) && GuidEqual(type, digest.CertType)) return ListKind::Hash;
  const HashListType *known = FindHashListType(type);
  if (forbidding && known != nullptr && known->CertificateHash) return ListKind::CertificateHash;
  return ListKind::Skipped;
}

bool IsDbx(const CHAR16 *name) {
  static constexpr CHAR16 Dbx[] = u"dbx";
  for (UINTN i = 0; i < 4; ++i) {
    if (name[i] != Dbx[i]) return false;
  }
  return true;
}

// The variable's bytes in *Data (released by the caller). Returns FALSE with
// *Forbid set when the variable is a dbx that exists but cannot be read.
bool ReadDatabase(const CHAR16 *name, UINT8 **data, UINTN *size, bool *forbid) {
  *data = nullptr;
  *size = 0;
  *forbid = false;
  void *buffer = nullptr;
  EFI_STATUS status = VarReadAlloc(name, &EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr, size, &buffer);
  if (EFI_ERROR(status)) {
    PoolRelease(buffer);
    *size = 0;
    *forbid = status != EFI_NOT_FOUND && IsDbx(name);
    return false;
  }
  if (buffer == nullptr || *size == 0) {
    PoolRelease(buffer);
    return false;
  }
  *data = static_cast<UINT8 *>(buffer);
  return true;
}

class DatabaseBuffer {
 public:
  explicit DatabaseBuffer(UINT8 *data) : data_(data) {}
  ~DatabaseBuffer() { PoolRelease(data_); }
  DatabaseBuffer(const DatabaseBuffer &) = delete;
  DatabaseBuffer &operator=(const DatabaseBuffer &) = delete;

 private:
  UINT8 *data_;
};

EFI_STATUS VerifyAgainst(const void *signedData, UINTN signedDataSize, const UINT8 *trusted, UINTN trustedSize,
                         UINT8 operation, UINTN *returnedSize) {
  SignatureServiceProtocol *service = State().SignatureService;
  if (service == nullptr || service->VerifySignedData == nullptr) return EFI_NOT_READY;
  DigestRecord &digest = State().CurrentDigest;
  void *data = digest.Digest;
  *returnedSize = digest.Size;
  return service->VerifySignedData(service, signedData, signedDataSize, trusted, trustedSize, &data, returnedSize,
                                   operation, SIGNED_DATA_FLAGS_VERIFY);
}

// A revocation check the service could not finish (it ran out of memory)
// has not shown the signer clean: forbid rather than let the image through.
bool UndecidedRevocation(EFI_STATUS status, UINT8 operation) {
  return operation == SIGNED_DATA_OP_CHECK_FORBIDDEN && status == EFI_OUT_OF_RESOURCES;
}

// The time rule of a certificate-hash revocation: Time is the EFI_TIME that
// follows the hash (all zero when the entry has no room for it). A
// signature timestamped through dbt before the time of revocation stays
// valid; one without such a timestamp is forbidden. The dbt lookup is made
// once per forbidden-certificate check.
class RevocationClock {
 public:
  RevocationClock(const void *signedData, UINTN signedDataSize)
      : signedData_(signedData), signedDataSize_(signedDataSize) {}

  bool Revokes(const EFI_TIME &time) {
    UINT64 revocationTime = 0;
    if (EFI_ERROR(EfiTimeToSeconds(&time, &revocationTime)) || revocationTime == 0) return true;
    if (!checked_) {
      checked_ = true;
      verified_ = IsSignedDataInDatabase(signedData_, signedDataSize_, u"dbt", SIGNED_DATA_OP_VERIFY_TIMESTAMP);
      signingTime_ = Decisions().SigningTime;
    }
    return !verified_ || signingTime_ >= revocationTime;
  }

 private:
  const void *signedData_;
  UINTN signedDataSize_;
  bool checked_ = false;
  bool verified_ = false;
  UINT64 signingTime_ = 0;
};

// A certificate-hash entry as the signature service takes it: the hash and
// exactly one EFI_TIME after it, zeroed (revoked at all times) when the entry
// stops after the hash.
struct CertificateHashEntry {
  UINT8 Bytes[SIGNATURE_SERVICE_MAX_DIGEST_SIZE + sizeof(EFI_TIME)];
  UINTN Size;
  EFI_TIME Time;
};

void ReadCertificateHashEntry(const UINT8 *data, UINTN dataSize, UINTN hashSize, CertificateHashEntry *entry) {
  common::ZeroBytes(entry, sizeof(*entry));
  UINTN kept = dataSize < hashSize + sizeof(EFI_TIME) ? hashSize : hashSize + sizeof(EFI_TIME);
  common::CopyBytes(entry->Bytes, data, kept);
  entry->Size = hashSize + sizeof(EFI_TIME);
  common::CopyBytes(&entry->Time, entry->Bytes + hashSize, sizeof(EFI_TIME));
}

}  // namespace

BOOLEAN IsSignedDataInDatabase(const void *SignedData, UINTN SignedDataSize, const CHAR16 *VariableName,
                               UINT8 Operation) {
  DecisionState &decisions = Decisions();
  decisions.SigningTime = 0;
  UINT8 *data = nullptr;
  UINTN size = 0;
  bool forbid = false;
  if (!ReadDatabase(VariableName, &data, &size, &forbid)) return forbid ? TRUE : FALSE;
  DatabaseBuffer release(data);

  const DigestRecord &digest = State().CurrentDigest;
  RevocationClock clock(SignedData, SignedDataSize);
  UINTN offset = 0;
  SignatureListView list;
  for (;;) {
    ListWalk step = NextSignatureList(data, size, &offset, &list);
    if (step == ListWalk::End) return FALSE;
    if (step == ListWalk::Malformed) return IsDbx(VariableName) ? TRUE : FALSE;
    ListKind kind = KindOf(list.Header.SignatureType, Operation);
    if (kind == ListKind::Skipped) continue;
    for (UINTN i = 0; i < list.EntryCount; ++i) {
      UINTN entryOffset = list.EntriesOffset + i * list.Header.SignatureSize;
      const UINT8 *entryData = data + entryOffset + EFI_SIGNATURE_DATA_HEADER_SIZE;
      UINTN entryDataSize = list.Header.SignatureSize - EFI_SIGNATURE_DATA_HEADER_SIZE;
      if (kind == ListKind::Hash) {
        if (entryDataSize == digest.Size && common::CompareBytes(entryData, digest.Digest, digest.Size) == 0) {
          return TRUE;
        }
        continue;
      }
      UINTN returned = 0;
      if (kind == ListKind::CertificateHash) {
        CertificateHashEntry entry;
        ReadCertificateHashEntry(entryData, entryDataSize, FindHashListType(list.Header.SignatureType)->HashSize,
                                 &entry);
        EFI_STATUS status = VerifyAgainst(SignedData, SignedDataSize, entry.Bytes, entry.Size, Operation, &returned);
        if (UndecidedRevocation(status, Operation)) return TRUE;
        if (EFI_ERROR(status)) continue;
        if (clock.Revokes(entry.Time)) return TRUE;
        continue;
      }
      EFI_STATUS status = VerifyAgainst(SignedData, SignedDataSize, entryData, entryDataSize, Operation, &returned);
      if (UndecidedRevocation(status, Operation)) return TRUE;
      if (EFI_ERROR(status)) continue;
      if (Operation == SIGNED_DATA_OP_VERIFY_TRUSTED) {
        if (entryOffset > 0xFFFFFFFFull) continue;
        decisions.PendingAuthority = {static_cast<UINT32>(entryOffset), list.Header.SignatureSize};
        return TRUE;
      }
      if (Operation == SIGNED_DATA_OP_VERIFY_TIMESTAMP) decisions.SigningTime = returned;
      return TRUE;
    }
  }
}

BOOLEAN IsAuthorityForbidden(const void *SignedData, UINTN SignedDataSize) {
  const PendingAuthorityRecord authority = Decisions().PendingAuthority;
  if (authority.Size == 0) return FALSE;
  // The entry has just verified the signature; a db that reads differently
  // now cannot vouch for it.
  UINT8 *db = nullptr;
  UINTN dbSize = 0;
  bool unused = false;
  if (!ReadDatabase(u"db", &db, &dbSize, &unused)) return TRUE;
  DatabaseBuffer releaseDb(db);
  if (authority.Size <= EFI_SIGNATURE_DATA_HEADER_SIZE || authority.Offset > dbSize ||
      authority.Size > dbSize - authority.Offset) {
    return TRUE;
  }
  const UINT8 *anchor = db + authority.Offset + EFI_SIGNATURE_DATA_HEADER_SIZE;
  UINTN anchorSize = authority.Size - EFI_SIGNATURE_DATA_HEADER_SIZE;

  UINT8 *dbx = nullptr;
  UINTN dbxSize = 0;
  bool forbid = false;
  if (!ReadDatabase(u"dbx", &dbx, &dbxSize, &forbid)) return forbid ? TRUE : FALSE;
  DatabaseBuffer releaseDbx(dbx);

  const UINT8 *tbs = nullptr;
  UINTN tbsSize = 0;
  bool haveTbs = FindTbsCertificate(anchor, anchorSize, &tbs, &tbsSize);
  RevocationClock clock(SignedData, SignedDataSize);
  UINTN offset = 0;
  SignatureListView list;
  for (;;) {
    ListWalk step = NextSignatureList(dbx, dbxSize, &offset, &list);
    if (step == ListWalk::End) return FALSE;
    if (step == ListWalk::Malformed) return TRUE;
    const UINTN entryDataSize = list.Header.SignatureSize - EFI_SIGNATURE_DATA_HEADER_SIZE;
    const HashListType *known = FindHashListType(list.Header.SignatureType);
    bool certificate = GuidEqual(list.Header.SignatureType, EFI_CERT_X509_GUID);
    if (!certificate && (known == nullptr || !known->CertificateHash)) continue;
    if (certificate && entryDataSize != anchorSize) continue;

    UINT8 tbsHash[SIGNATURE_SERVICE_MAX_DIGEST_SIZE];
    if (!certificate) {
      // The anchor verified a signature, so it is a certificate: one that
      // cannot be taken apart or hashed here cannot be cleared of revocation.
      SignatureServiceProtocol *service = State().SignatureService;
      if (!haveTbs || service == nullptr || service->HashRegions == nullptr) return TRUE;
      const void *region = tbs;
      if (EFI_ERROR(service->HashRegions(service, known->Algorithm, 1, &region, &tbsSize, tbsHash))) return TRUE;
    }
    for (UINTN i = 0; i < list.EntryCount; ++i) {
      const UINT8 *entryData =
          dbx + list.EntriesOffset + i * list.Header.SignatureSize + EFI_SIGNATURE_DATA_HEADER_SIZE;
      if (certificate) {
        if (common::CompareBytes(entryData, anchor, anchorSize) == 0) return TRUE;
        continue;
      }
      if (common::CompareBytes(entryData, tbsHash, known->HashSize) != 0) continue;
      CertificateHashEntry entry;
      ReadCertificateHashEntry(entryData, entryDataSize, known->HashSize, &entry);
      if (clock.Revokes(entry.Time)) return TRUE;
    }
  }
}

BOOLEAN IsDigestInDatabase(const CHAR16 *VariableName) {
  UINT8 *data = nullptr;
  UINTN size = 0;
  bool forbid = false;
  if (!ReadDatabase(VariableName, &data, &size, &forbid)) return forbid ? TRUE : FALSE;
  DatabaseBuffer release(data);

  const DigestRecord &digest = State().CurrentDigest;
  bool dbx = IsDbx(VariableName);
  UINTN offset = 0;
  SignatureListView list;
  for (;;) {
    ListWalk step = NextSignatureList(data, size, &offset, &list);
    if (step == ListWalk::End) return FALSE;
    if (step == ListWalk::Malformed) return dbx ? TRUE : FALSE;
    if (digest.Size == 0 || !GuidEqual(list.Header.SignatureType, digest.CertType) ||
        list.Header.SignatureSize != EFI_SIGNATURE_DATA_HEADER_SIZE + digest.Size) {
      continue;
    }
    for (UINTN i = 0; i < list.EntryCount; ++i) {
      const UINT8 *entryData =
          data + list.EntriesOffset + i * list.Header.SignatureSize + EFI_SIGNATURE_DATA_HEADER_SIZE;
      if (common::CompareBytes(entryData, digest.Digest, digest.Size) == 0) return TRUE;
    }
  }
}

}  // namespace imageauth
