// The Secure Boot decision for every image that does not come from trusted
// firmware. It fails closed: a missing signature service, a missing file
// buffer, a malformed image or certificate table, a failed hash before any
// signature was accepted and an unreadable dbx all refuse the image.
#include "imageauth/decisions.h"
#include "imageauth/devicepath_text.h"
#include "uefi/pe_image.h"
#include "common/unaligned.h"

namespace imageauth {

namespace {

constexpr UINTN MinimumImageSize = 64;
// The PE signature, file header and the optional header fields read here.
constexpr UINTN PeHeaderSpan = 248;

void ClearCurrentDigest() {
  DigestRecord &digest = State().CurrentDigest;
  common::ZeroBytes(&digest, sizeof(digest));
  digest.AlgorithmIndex = HASH_ALG_NONE;
}

UINT8 ReadAuditMode() {
  void *value = nullptr;
  UINTN size = 0;
  UINT8 mode = 0;
  if (!EFI_ERROR(VarReadAlloc(u"AuditMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, &value)) && value != nullptr &&
      size >= 1) {
    mode = *static_cast<UINT8 *>(value);
  }
  PoolRelease(value);
  return mode;
}

void ReleaseSignedData(const void *signedData, UINTN size) {
  SignatureServiceProtocol *service = State().SignatureService;
  service->VerifySignedData(service, signedData, size, nullptr, 0, nullptr, nullptr, SIGNED_DATA_OP_RELEASE,
                            SIGNED_DATA_FLAGS_NONE);
}

// Audit mode: every certificate the signature carries becomes a record.
void AuditCertificates(const void *signedData, UINTN size, bool accepted, const CHAR16 *name,
                       const EFI_DEVICE_PATH_PROTOCOL *file) {
  SignatureServiceProtocol *service = State().SignatureService;
  void *chain = nullptr;
  UINTN chainSize = 0;
  if (!EFI_ERROR(service->VerifySignedData(service, signedData, size, nullptr, 0, &chain, &chainSize,
                                           SIGNED_DATA_OP_SIGNER_CHAIN, SIGNED_DATA_FLAGS_VERIFY))) {
    RecordCertificates(chain, chainSize, ACTION_AUDIT_SIGNER, name, file);
  }
  void *others = nullptr;
  UINTN othersSize = 0;
  if (!EFI_ERROR(service->VerifySignedData(service, signedData, size, nullptr, 0, &others, &othersSize,
                                           SIGNED_DATA_OP_OTHER_CERTIFICATES, SIGNED_DATA_FLAGS_VERIFY))) {
    RecordCertificates(others, othersSize, accepted ? ACTION_AUDIT_PASSED : ACTION_AUDIT_SIGNER, name, file);
  }
  if (chain != nullptr) BootServices()->FreePool(chain);
  if (others != nullptr) BootServices()->FreePool(others);
}

// Where the handler goes after the certificate and hash checks.
enum class Outcome { Decide, Refuse };

struct Verification {
  const EFI_DEVICE_PATH_PROTOCOL *File;
  const UINT8 *Image;
  UINTN ImageSize;
  const CHAR16 *Name;
  bool Audit;
  UINT32 Action;
  EFI_STATUS Status;
};

// The image is PE (not TE) with its headers inside the file.
bool ImageChecksPass(const Verification &v) {
  ImageFacts facts;
  if (EFI_ERROR(ValidateImageHeaders(ImageReadFromBuffer, const_cast<UINT8 *>(v.Image), &facts))) return false;
  if (v.ImageSize < MinimumImageSize) return false;
  UINT64 peOffset = 0;
  if (common::LoadUnaligned<UINT16>(v.Image) == EFI_IMAGE_DOS_SIGNATURE) {
    peOffset = common::LoadUnaligned<UINT32>(v.Image + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
  }
  if (peOffset + PeHeaderSpan > v.ImageSize) return false;
  return common::LoadUnaligned<UINT32>(v.Image + peOffset) == EFI_IMAGE_NT_SIGNATURE;
}

// The security directory; Size 0 when the image has none.
EFI_IMAGE_DATA_DIRECTORY SecurityDirectory(const Verification &v) {
  UINT64 peOffset = 0;
  if (common::LoadUnaligned<UINT16>(v.Image) == EFI_IMAGE_DOS_SIGNATURE) {
    peOffset = common::LoadUnaligned<UINT32>(v.Image + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
  }
  const UINT8 *pe = v.Image + peOffset;
  UINT16 machine = common::LoadUnaligned<UINT16>(pe + 4 + offsetof(EFI_IMAGE_FILE_HEADER, Machine));
  const UINT8 *optional = pe + EFI_IMAGE_OPTIONAL_HEADER_OFFSET;
  UINT16 magic = common::LoadUnaligned<UINT16>(optional);
  UINT32 rvaCount = 0;
  EFI_IMAGE_DATA_DIRECTORY directory{};
  // IA-64 images with the PE32 magic carry a PE32+ optional header.
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && machine != IMAGE_FILE_MACHINE_IA64) {
    rvaCount = common::LoadUnaligned<UINT32>(optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes));
    directory = common::LoadUnaligned<EFI_IMAGE_DATA_DIRECTORY>(
        optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) +
        sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
  } else {
    rvaCount = common::LoadUnaligned<UINT32>(optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes));
    directory = common::LoadUnaligned<EFI_IMAGE_DATA_DIRECTORY>(
        optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
        sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
  }
  if (rvaCount <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) directory.Size = 0;
  return directory;
}

// Walks the certificate table. Returns Decide to go straight to the
// decision (a forbidden signer outside audit mode), else lets the hash
// checks follow.
Outcome CheckSignatures(Verification &v, const EFI_IMAGE_DATA_DIRECTORY &directory) {
  const UINT64 start = directory.VirtualAddress;
  const UINT64 end = start + directory.Size;
  UINT64 offset = start;
  while (offset >= start && offset < end) {
    UINT64 remaining = end - offset;
    if (remaining <= sizeof(WIN_CERTIFICATE)) break;
    WIN_CERTIFICATE header = common::LoadUnaligned<WIN_CERTIFICATE>(v.Image + offset);
    if (remaining < header.dwLength) break;
    const UINT8 *signedData = nullptr;
    UINTN signedDataSize = 0;
    if (header.wCertificateType == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      if (header.dwLength <= sizeof(WIN_CERTIFICATE)) break;
      signedData = v.Image + offset + sizeof(WIN_CERTIFICATE);
      signedDataSize = header.dwLength - sizeof(WIN_CERTIFICATE);
    } else if (header.wCertificateType == WIN_CERT_TYPE_EFI_GUID) {
      if (header.dwLength <= sizeof(WIN_CERTIFICATE_UEFI_GUID)) break;
      EFI_GUID certType =
          common::LoadUnaligned<EFI_GUID>(v.Image + offset + offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType));
      if (GuidEqual(certType, EFI_CERT_TYPE_PKCS7_GUID)) {
        signedData = v.Image + offset + sizeof(WIN_CERTIFICATE_UEFI_GUID);
        signedDataSize = header.dwLength - sizeof(WIN_CERTIFICATE_UEFI_GUID);
      }
    } else if (header.dwLength < sizeof(WIN_CERTIFICATE)) {
      break;
    }

    bool hashed = signedData != nullptr && !EFI_ERROR(HashImageForSignedData(signedData, signedDataSize));
    // The service holds every SignedData it has looked at until it is told
    // to let go, whether or not the image could be hashed with it.
    if (signedData != nullptr && !hashed) ReleaseSignedData(signedData, signedDataSize);
    if (hashed) {
      if (IsSignedDataInDatabase(signedData, signedDataSize, u"dbx", SIGNED_DATA_OP_CHECK_FORBIDDEN)) {
        v.Status = EFI_ACCESS_DENIED;
        v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
        if (!v.Audit) {
          ReleaseSignedData(signedData, signedDataSize);
          return Outcome::Decide;
        }
      } else if (EFI_ERROR(v.Status) &&
                 IsSignedDataInDatabase(signedData, signedDataSize, u"db", SIGNED_DATA_OP_VERIFY_TRUSTED)) {
        v.Status = EFI_SUCCESS;
      }
      if (v.Audit) AuditCertificates(signedData, signedDataSize, v.Status == EFI_SUCCESS, v.Name, v.File);
      ReleaseSignedData(signedData, signedDataSize);
    }

    UINT64 next = offset + ((static_cast<UINT64>(header.dwLength) + 7) & ~static_cast<UINT64>(7));
    if (next > 0xFFFFFFFFull) break;
    offset = next;
  }
  if (v.Action != EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) {
    if (offset == end) {
      v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND;
    } else {
      // A table that does not end where the directory says is malformed,
      // whatever an earlier entry achieved.
      v.Status = EFI_ACCESS_DENIED;
    }
  }
  return Outcome::Decide;
}

// The image's SHA-256, SHA-384 and SHA-512 digests against dbx and db.
Outcome CheckDigests(Verification &v) {
  static constexpr UINTN Algorithms[] = {HASH_ALG_SHA256, HASH_ALG_SHA384, HASH_ALG_SHA512};
  DigestRecord &digest = State().CurrentDigest;
  for (UINTN algorithm : Algorithms) {
    if (digest.AlgorithmIndex != algorithm && !HashImage(algorithm)) {
      return v.Status == EFI_SUCCESS ? Outcome::Decide : Outcome::Refuse;
    }
    if (IsDigestInDatabase(u"dbx")) {
      v.Status = EFI_ACCESS_DENIED;
      v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
      if (!v.Audit) return Outcome::Decide;
    } else if (EFI_ERROR(v.Status) && IsDigestInDatabase(u"db")) {
      v.Status = EFI_SUCCESS;
      v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
    } else {
      v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
    }
    if (v.Audit) {
      v.Action += EFI_IMAGE_EXECUTION_INITIALIZED;
      EFI_SIGNATURE_LIST *list = nullptr;
      UINTN listSize = 0;
      if (!EFI_ERROR(BuildSignatureList(digest.Digest, digest.Size, &digest.CertType, &list, &listSize))) {
        AddExecutionRecord(v.Action, v.Name, v.File, list, listSize);
        PoolRelease(list);
      }
    }
  }
  return Outcome::Decide;
}

}  // namespace

EFI_STATUS ImageVerificationHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *File, void *FileBuffer, UINTN FileSize,
                                    BOOLEAN) {
  DecisionState &decisions = Decisions();
  ClearCurrentDigest();
  decisions.PendingAuthority = {0, 0};

  if (File != nullptr && ClassifyImageOrigin(File) == ORIGIN_FIRMWARE) return EFI_SUCCESS;
  decisions.AuditModeValue = ReadAuditMode();
  if (State().SecureBootState == 0 && decisions.AuditModeValue == 0) return EFI_SUCCESS;

  Verification v{File,
                 static_cast<const UINT8 *>(FileBuffer),
                 FileSize,
                 nullptr,
                 decisions.AuditModeValue == 1,
                 EFI_IMAGE_EXECUTION_AUTH_UNTESTED,
                 EFI_ACCESS_DENIED};
  CHAR16 *name = DevicePathToText(File, FALSE, TRUE);
  v.Name = name;
  EFI_SIGNATURE_LIST *list = nullptr;
  UINTN listSize = 0;

  Outcome outcome = Outcome::Refuse;
  if (State().SignatureService == nullptr || State().SignatureService->VerifySignedData == nullptr ||
      FileBuffer == nullptr) {
    v.Action = ACTION_POLICY_FAILED;
  } else {
    SetImageUnderVerification(FileBuffer, FileSize);
    if (ImageChecksPass(v)) {
      EFI_IMAGE_DATA_DIRECTORY directory = SecurityDirectory(v);
      outcome = Outcome::Decide;
      bool forbidden = false;
      if (directory.Size != 0) {
        v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
        if (static_cast<UINT64>(directory.VirtualAddress) + directory.Size > FileSize) {
          outcome = Outcome::Refuse;
        } else {
          CheckSignatures(v, directory);
          forbidden = v.Action == EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND && !v.Audit;
        }
      }
      if (outcome == Outcome::Decide && !forbidden) outcome = CheckDigests(v);
    }
  }

  if (outcome == Outcome::Decide) {
    if (v.Status == EFI_SUCCESS) {
      UpdateDbAuthorityRecord();
    } else {
      if ((v.Action & EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) != 0) v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
      const DigestRecord &digest = State().CurrentDigest;
      if (digest.Size != 0) BuildSignatureList(digest.Digest, digest.Size, &digest.CertType, &list, &listSize);
      outcome = Outcome::Refuse;
    }
  }
  if (outcome == Outcome::Refuse) {
    AddExecutionRecord(v.Action, v.Name, File, list, listSize);
    v.Status = EFI_ACCESS_DENIED;
  }
  PoolRelease(list);
  PoolRelease(name);
  return v.Audit ? EFI_SUCCESS : v.Status;
}

}  // namespace imageauth
