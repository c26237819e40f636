// The records the operating system reads after the boot: the image execution
// information table (one entry per refused image, or per finding in audit
// mode) and the db entry that authorised the last image.
#include "imageauth/decisions.h"

namespace imageauth {

namespace {

UINTN NameSize(const CHAR16 *name) {
  if (name == nullptr) return sizeof(CHAR16);
  UINTN characters = 0;
  while (name[characters] != 0) ++characters;
  return (characters + 1) * sizeof(CHAR16);
}

// Whether the table already holds a record of this name with this signature.
bool IsDuplicate(const CHAR16 *name, UINTN nameSize, const EFI_SIGNATURE_LIST *signature, UINTN signatureSize) {
  const DecisionState &decisions = Decisions();
  if (signature == nullptr || decisions.ExecutionTable == nullptr) return false;
  static constexpr CHAR16 NoName[1] = {0};
  const CHAR16 *wanted = name != nullptr ? name : NoName;
  auto *table = reinterpret_cast<const UINT8 *>(decisions.ExecutionTable);
  UINTN tableSize = decisions.ExecutionTableSize;
  UINTN at = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  EFI_SIGNATURE_LIST wantedList;
  if (signatureSize < sizeof(EFI_SIGNATURE_LIST)) return false;
  common::CopyBytes(&wantedList, signature, sizeof(wantedList));
  UINTN wantedEntries = sizeof(EFI_SIGNATURE_LIST) + wantedList.SignatureHeaderSize;
  if (wantedEntries > signatureSize || wantedList.SignatureSize > signatureSize - wantedEntries) return false;

  for (UINTN i = 0; i < decisions.ExecutionTable->NumberOfImages; ++i) {
    if (tableSize - at < sizeof(EFI_IMAGE_EXECUTION_INFO)) return false;
    EFI_IMAGE_EXECUTION_INFO info;
    common::CopyBytes(&info, table + at, sizeof(info));
    if (info.InfoSize < sizeof(info) || info.InfoSize > tableSize - at) return false;
    const UINT8 *entry = table + at;
    at += info.InfoSize;
    if (info.InfoSize <= nameSize + sizeof(info)) continue;
    if (common::CompareBytes(entry + sizeof(info), wanted, nameSize) != 0) continue;
    // The stored path, then the stored signature list.
    auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(entry + sizeof(info) + nameSize);
    UINTN pathSize = DpSizeIfWellFormed(path);
    UINTN listAt = sizeof(info) + nameSize + pathSize;
    if (pathSize == 0 || listAt > info.InfoSize || info.InfoSize - listAt < sizeof(EFI_SIGNATURE_LIST)) continue;
    EFI_SIGNATURE_LIST stored;
    common::CopyBytes(&stored, entry + listAt, sizeof(stored));
    if (!GuidEqual(stored.SignatureType, wantedList.SignatureType) ||
        stored.SignatureSize != wantedList.SignatureSize) {
      continue;
    }
    UINTN storedEntries = listAt + sizeof(EFI_SIGNATURE_LIST) + stored.SignatureHeaderSize;
    if (storedEntries > info.InfoSize || info.InfoSize - storedEntries < wantedList.SignatureSize) continue;
    if (common::CompareBytes(entry + storedEntries, reinterpret_cast<const UINT8 *>(signature) + wantedEntries,
                             wantedList.SignatureSize) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

void AddExecutionRecord(UINT32 Action, const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *File,
                        const EFI_SIGNATURE_LIST *Signature, UINTN SignatureSize) {
  if (File == nullptr) return;
  if (Signature == nullptr) SignatureSize = 0;
  UINTN nameSize = NameSize(Name);
  UINTN pathSize = DpSizeIfWellFormed(File);
  // A path that cannot be sized cannot be copied into a record.
  if (pathSize == 0) return;
  if (IsDuplicate(Name, nameSize, Signature, SignatureSize)) return;

  DecisionState &decisions = Decisions();
  UINT64 entrySize = static_cast<UINT64>(sizeof(EFI_IMAGE_EXECUTION_INFO)) + nameSize + pathSize + SignatureSize;
  if (entrySize > 0xFFFFFFFFull) return;
  UINTN oldSize =
      decisions.ExecutionTable != nullptr ? decisions.ExecutionTableSize : sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  UINTN newSize = oldSize + static_cast<UINTN>(entrySize);
  auto *table = static_cast<UINT8 *>(PoolAllocOfType(EfiRuntimeServicesData, newSize));
  if (table == nullptr) return;
  if (decisions.ExecutionTable != nullptr) {
    common::CopyBytes(table, decisions.ExecutionTable, oldSize);
  } else {
    common::ZeroBytes(table, sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE));
  }
  auto *header = reinterpret_cast<EFI_IMAGE_EXECUTION_INFO_TABLE *>(table);
  header->NumberOfImages += 1;

  UINT8 *entry = table + oldSize;
  EFI_IMAGE_EXECUTION_INFO info{Action, static_cast<UINT32>(entrySize)};
  common::CopyBytes(entry, &info, sizeof(info));
  entry += sizeof(info);
  if (Name != nullptr) {
    common::CopyBytes(entry, Name, nameSize);
  } else {
    common::ZeroBytes(entry, nameSize);
  }
  entry += nameSize;
  common::CopyBytes(entry, File, pathSize);
  entry += pathSize;
  if (SignatureSize != 0) common::CopyBytes(entry, Signature, SignatureSize);

  BootServices()->InstallConfigurationTable(&EFI_IMAGE_SECURITY_DATABASE_GUID, table);
  PoolRelease(decisions.ExecutionTable);
  decisions.ExecutionTable = header;
  decisions.ExecutionTableSize = newSize;
}

EFI_STATUS BuildSignatureList(const void *Data, UINTN DataSize, const EFI_GUID *TypeGuid, EFI_SIGNATURE_LIST **List,
                              UINTN *ListSize) {
  if (List == nullptr || ListSize == nullptr || TypeGuid == nullptr) return EFI_INVALID_PARAMETER;
  *List = nullptr;
  *ListSize = 0;
  if (DataSize > 0xFFFFFFFFull - SignatureListOverhead) return EFI_OUT_OF_RESOURCES;
  UINTN size = DataSize + SignatureListOverhead;
  auto *list = static_cast<EFI_SIGNATURE_LIST *>(PoolAllocZeroed(size));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_SIGNATURE_LIST header{*TypeGuid, static_cast<UINT32>(size), 0,
                            static_cast<UINT32>(DataSize + EFI_SIGNATURE_DATA_HEADER_SIZE)};
  common::CopyBytes(list, &header, sizeof(header));
  if (DataSize != 0 && Data != nullptr)
    common::CopyBytes(reinterpret_cast<UINT8 *>(list) + SignatureListOverhead, Data, DataSize);
  *List = list;
  *ListSize = size;
  return EFI_SUCCESS;
}

void RecordCertificates(const void *Buffer, UINTN BufferSize, UINT32 Action, const CHAR16 *Name,
                        const EFI_DEVICE_PATH_PROTOCOL *File) {
  if (Buffer == nullptr || BufferSize < 1) return;
  auto *bytes = static_cast<const UINT8 *>(Buffer);
  UINTN count = bytes[0];
  for (UINTN i = 0; i < count; ++i) {
    UINTN at = 1 + i * sizeof(SIGNATURE_SERVICE_CERT_ITEM);
    if (BufferSize - 1 < (i + 1) * sizeof(SIGNATURE_SERVICE_CERT_ITEM)) return;
    SIGNATURE_SERVICE_CERT_ITEM item;
    common::CopyBytes(&item, bytes + at, sizeof(item));
    EFI_SIGNATURE_LIST *list = nullptr;
    UINTN listSize = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the signature service hands certificates back by address
    const void *certificate = reinterpret_cast<const void *>(static_cast<UINTN>(item.CertAddress));
    if (EFI_ERROR(BuildSignatureList(certificate, item.CertSize, &EFI_CERT_X509_GUID, &list, &listSize))) continue;
    AddExecutionRecord(Action, Name, File, list, listSize);
    PoolRelease(list);
  }
}

void UpdateDbAuthorityRecord() {
  DecisionState &decisions = Decisions();
  if (decisions.PendingAuthority.Offset == 0 || decisions.PendingAuthority.Size == 0) return;
  if (decisions.DbAuthority == nullptr) {
    auto *record = static_cast<PendingAuthorityRecord *>(PoolAllocZeroed(sizeof(PendingAuthorityRecord)));
    if (record == nullptr) return;
    if (EFI_ERROR(BootServices()->InstallConfigurationTable(&DbAuthorityTableGuid, record))) {
      PoolRelease(record);
      return;
    }
    decisions.DbAuthority = record;
  }
  *decisions.DbAuthority = decisions.PendingAuthority;
}

}  // namespace imageauth
