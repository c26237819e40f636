// Lookups in the Secure Boot databases. db, dbx and dbt are read afresh for
// every lookup; a dbx that exists but cannot be read forbids everything.
#include "imageauth/decisions.h"
#include "imageauth/verify_signature_lists.h"

namespace imageauth {

namespace {

enum class ListKind { Skipped, Certificate, Hash, CertificateHash };

// Size of the to-be-signed hash of a certificate-hash list; 0 otherwise.
UINTN CertificateHashSize(const EFI_GUID &type) {
  if (GuidEqual(type, EFI_CERT_X509_SHA256_GUID)) return 32;
  if (GuidEqual(type, EFI_CERT_X509_SHA384_GUID)) return 48;
  if (GuidEqual(type, EFI_CERT_X509_SHA512_GUID)) return 64;
  return 0;
}

ListKind KindOf(const EFI_GUID &type) {
  const DigestRecord &digest = State().CurrentDigest;
  if (GuidEqual(type, EFI_CERT_X509_GUID)) return ListKind::Certificate;
  // SHA-1 image digests are never matched against hash entries.
  if (digest.Size >= 32 && GuidEqual(type, digest.CertType)) return ListKind::Hash;
  if (CertificateHashSize(type) != 0) return ListKind::CertificateHash;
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
  bool dbtChecked = false;
  bool dbtVerified = false;
  UINTN offset = 0;
  SignatureListView list;
  while (NextSignatureList(data, size, &offset, &list)) {
    ListKind kind = KindOf(list.Header.SignatureType);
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
      if (EFI_ERROR(VerifyAgainst(SignedData, SignedDataSize, entryData, entryDataSize, Operation, &returned))) {
        continue;
      }
      if (Operation == SIGNED_DATA_OP_VERIFY_TRUSTED) {
        if (entryOffset > 0xFFFFFFFFull) continue;
        decisions.PendingAuthority = {static_cast<UINT32>(entryOffset), list.Header.SignatureSize};
        return TRUE;
      }
      if (Operation == SIGNED_DATA_OP_VERIFY_TIMESTAMP) {
        decisions.SigningTime = returned;
        return TRUE;
      }
      if (Operation != SIGNED_DATA_OP_CHECK_FORBIDDEN || kind == ListKind::Certificate) return TRUE;

      // A certificate hash with a time of revocation: signatures timestamped
      // before that time stay valid. An entry too short to hold its time,
      // or a time that does not convert, revokes at all times.
      UINTN hashSize = CertificateHashSize(list.Header.SignatureType);
      UINT64 revocationTime = 0;
      if (entryDataSize < hashSize + sizeof(EFI_TIME)) return TRUE;
      EFI_TIME time;
      common::CopyBytes(&time, entryData + hashSize, sizeof(time));
      if (EFI_ERROR(EfiTimeToSeconds(&time, &revocationTime)) || revocationTime == 0) return TRUE;
      if (!dbtChecked) {
        dbtChecked = true;
        dbtVerified = IsSignedDataInDatabase(SignedData, SignedDataSize, u"dbt", SIGNED_DATA_OP_VERIFY_TIMESTAMP);
      }
      if (!dbtVerified || decisions.SigningTime >= revocationTime) return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN IsDigestInDatabase(const CHAR16 *VariableName) {
  UINT8 *data = nullptr;
  UINTN size = 0;
  bool forbid = false;
  if (!ReadDatabase(VariableName, &data, &size, &forbid)) return forbid ? TRUE : FALSE;
  DatabaseBuffer release(data);

  const DigestRecord &digest = State().CurrentDigest;
  if (digest.Size == 0) return FALSE;
  UINTN offset = 0;
  SignatureListView list;
  while (NextSignatureList(data, size, &offset, &list)) {
    if (!GuidEqual(list.Header.SignatureType, digest.CertType) ||
        list.Header.SignatureSize != EFI_SIGNATURE_DATA_HEADER_SIZE + digest.Size) {
      continue;
    }
    for (UINTN i = 0; i < list.EntryCount; ++i) {
      const UINT8 *entryData =
          data + list.EntriesOffset + i * list.Header.SignatureSize + EFI_SIGNATURE_DATA_HEADER_SIZE;
      if (common::CompareBytes(entryData, digest.Digest, digest.Size) == 0) return TRUE;
    }
  }
  return FALSE;
}

}  // namespace imageauth
