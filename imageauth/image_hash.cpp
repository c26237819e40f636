// The Authenticode digest of a PE image: the file without the checksum field,
// the certificate-table directory entry and the certificate table, with the
// sections in file order. The bytes stay in the caller's buffer; only the
// section headers are copied (to sort them), and the hash function itself is
// the signature service's.
#include "imageauth/image_policy.h"
#include "uefi/pe_image.h"
#include "uefi/signature_list.h"
#include "common/unaligned.h"

namespace imageauth {

namespace {

struct HashAlgorithm {
  UINTN DigestSize;
  const EFI_GUID *HashGuid;
  const EFI_GUID *CertType;
};

constexpr HashAlgorithm Algorithms[HASH_ALG_COUNT] = {
    {20, &EFI_HASH_ALGORITHM_SHA1_GUID, &EFI_CERT_SHA1_GUID},
    {32, &EFI_HASH_ALGORITHM_SHA256_GUID, &EFI_CERT_SHA256_GUID},
    {48, &EFI_HASH_ALGORITHM_SHA384_GUID, &EFI_CERT_SHA384_GUID},
    {64, &EFI_HASH_ALGORITHM_SHA512_GUID, &EFI_CERT_SHA512_GUID},
};

constexpr UINT32 SectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
// Offsets from the PE signature.
constexpr UINT32 CheckSumOffset = EFI_IMAGE_OPTIONAL_HEADER_OFFSET + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum);
constexpr UINT32 CertDirectoryOffset32 = EFI_IMAGE_OPTIONAL_HEADER_OFFSET +
                                         offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) +
                                         sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
constexpr UINT32 CertDirectoryOffset64 = EFI_IMAGE_OPTIONAL_HEADER_OFFSET +
                                         offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
                                         sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
static_assert(CheckSumOffset == 88 && CertDirectoryOffset32 == 152 && CertDirectoryOffset64 == 168);
// Every field HashImage reads lies in the first bytes of a PE32+ header.
constexpr UINT32 PeFieldsEnd = CertDirectoryOffset64 + sizeof(EFI_IMAGE_DATA_DIRECTORY);

class RegionList {
 public:
  bool Add(const UINT8 *address, UINTN length) {
    if (count_ >= MaxHashRegions) return false;
    addresses_[count_] = address;
    lengths_[count_] = length;
    ++count_;
    return true;
  }
  UINTN Count() const { return count_; }
  const void *const *Addresses() const { return addresses_; }
  const UINTN *Lengths() const { return lengths_; }

 private:
  // One slot more than the limit, as the region arrays of the hashing path
  // always had; Add refuses the 28th region before it is stored.
  const void *addresses_[MaxHashRegions + 1];
  UINTN lengths_[MaxHashRegions + 1];
  UINTN count_ = 0;
};

// Releases the sorted section copy on every way out.
class PoolGuard {
 public:
  explicit PoolGuard(void *buffer) : buffer_(buffer) {}
  ~PoolGuard() { PoolRelease(buffer_); }
  PoolGuard(const PoolGuard &) = delete;
  PoolGuard &operator=(const PoolGuard &) = delete;

 private:
  void *buffer_;
};

void ClearDigest() {
  DigestRecord &digest = gDriverState.CurrentDigest;
  common::ZeroBytes(&digest, sizeof(digest));
  digest.AlgorithmIndex = HASH_ALG_NONE;
}

// The section headers sorted by PointerToRawData; a stable insertion sort, so
// headers with the same file offset keep their table order.
void SortByRawData(EFI_IMAGE_SECTION_HEADER *sections, UINTN count) {
  for (UINTN i = 1; i < count; ++i) {
    EFI_IMAGE_SECTION_HEADER moving = sections[i];
    UINTN j = i;
    while (j > 0 && sections[j - 1].PointerToRawData > moving.PointerToRawData) {
      sections[j] = sections[j - 1];
      --j;
    }
    sections[j] = moving;
  }
}

bool CollectRegions(RegionList *regions) {
  const ImageUnderVerification &image = gDriverState.Image;
  const UINT8 *base = image.Base;
  UINTN imageSize = image.Size;
  UINT64 peOffset = image.PeHeaderOffset;
  if (base == nullptr || peOffset + PeFieldsEnd > imageSize) return false;
  const UINT8 *pe = base + peOffset;
  if (common::LoadUnaligned<UINT32>(pe) != EFI_IMAGE_NT_SIGNATURE) return false;

  EFI_IMAGE_FILE_HEADER file = common::LoadUnaligned<EFI_IMAGE_FILE_HEADER>(pe + 4);
  const UINT8 *optional = pe + EFI_IMAGE_OPTIONAL_HEADER_OFFSET;
  UINT16 magic = common::LoadUnaligned<UINT16>(optional);
  // IA-64 images were built with the PE32 magic but carry a PE32+ header.
  if (file.Machine == IMAGE_FILE_MACHINE_IA64 && magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  }
  UINT32 rvaCount = 0;
  UINT32 certDirectoryOffset = 0;
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    rvaCount = common::LoadUnaligned<UINT32>(optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes));
    certDirectoryOffset = CertDirectoryOffset32;
  } else if (magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    rvaCount = common::LoadUnaligned<UINT32>(optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes));
    certDirectoryOffset = CertDirectoryOffset64;
  } else {
    return false;
  }
  // SizeOfHeaders sits at the same place in both layouts.
  UINT64 sizeOfHeaders = common::LoadUnaligned<UINT32>(optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders));
  if (sizeOfHeaders > imageSize) return false;

  // Headers: up to the checksum, then past it to the end of the headers,
  // leaving out the certificate-table entry when the image has one.
  UINT64 afterCheckSum = peOffset + CheckSumOffset + 4;
  if (!regions->Add(base, peOffset + CheckSumOffset)) return false;
  bool hasCertEntry = rvaCount > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
  EFI_IMAGE_DATA_DIRECTORY certs{};
  if (!hasCertEntry) {
    if (sizeOfHeaders <= afterCheckSum) return false;
    if (!regions->Add(base + afterCheckSum, sizeOfHeaders - afterCheckSum)) return false;
  } else {
    UINT64 entry = peOffset + certDirectoryOffset;
    UINT64 afterEntry = entry + sizeof(EFI_IMAGE_DATA_DIRECTORY);
    certs = common::LoadUnaligned<EFI_IMAGE_DATA_DIRECTORY>(base + entry);
    if (sizeOfHeaders <= afterEntry) return false;
    if (!regions->Add(base + afterCheckSum, entry - afterCheckSum)) return false;
    if (!regions->Add(base + afterEntry, sizeOfHeaders - afterEntry)) return false;
  }
  UINT64 hashed = sizeOfHeaders;

  // Sections in file order.
  UINT64 tableOffset = peOffset + EFI_IMAGE_OPTIONAL_HEADER_OFFSET + file.SizeOfOptionalHeader;
  UINT64 tableSize = static_cast<UINT64>(file.NumberOfSections) * SectionHeaderSize;
  if (tableSize > imageSize) return false;
  EFI_IMAGE_SECTION_HEADER *sorted = nullptr;
  if (file.NumberOfSections != 0) {
    sorted = static_cast<EFI_IMAGE_SECTION_HEADER *>(PoolAllocZeroed(tableSize));
    if (sorted == nullptr) return false;
  }
  PoolGuard release(sorted);
  for (UINT32 i = 0; i < file.NumberOfSections; ++i) {
    UINT64 at = tableOffset + static_cast<UINT64>(i) * SectionHeaderSize;
    if (at + SectionHeaderSize > imageSize) return false;
    common::CopyBytes(&sorted[i], base + at, SectionHeaderSize);
  }
  SortByRawData(sorted, file.NumberOfSections);
  for (UINT32 i = 0; i < file.NumberOfSections; ++i) {
    const EFI_IMAGE_SECTION_HEADER &section = sorted[i];
    if (section.SizeOfRawData == 0) continue;
    if (static_cast<UINT64>(section.PointerToRawData) + section.SizeOfRawData > imageSize) return false;
    if (!regions->Add(base + section.PointerToRawData, section.SizeOfRawData)) return false;
    hashed += section.SizeOfRawData;
    if (hashed > imageSize) return false;
  }

  // What follows the last section, less the certificate table at the end.
  if (imageSize > hashed) {
    UINT64 certSize = hasCertEntry ? certs.Size : 0;
    if (imageSize > hashed + certSize) {
      if (!regions->Add(base + hashed, imageSize - certSize - hashed)) return false;
    } else if (imageSize < hashed + certSize) {
      return false;
    }
  }
  return true;
}

}  // namespace

UINTN HashDigestSize(UINTN AlgorithmIndex) {
  return AlgorithmIndex < HASH_ALG_COUNT ? Algorithms[AlgorithmIndex].DigestSize : 0;
}

BOOLEAN HashImage(UINTN AlgorithmIndex) {
  ClearDigest();
  if (AlgorithmIndex >= HASH_ALG_COUNT) return FALSE;
  DigestRecord &digest = gDriverState.CurrentDigest;
  const HashAlgorithm &algorithm = Algorithms[AlgorithmIndex];
  digest.AlgorithmIndex = AlgorithmIndex;
  digest.Size = algorithm.DigestSize;
  digest.CertType = *algorithm.CertType;

  RegionList regions;
  SignatureServiceProtocol *service = gDriverState.SignatureService;
  bool hashed = service != nullptr && service->HashRegions != nullptr && CollectRegions(&regions) &&
                !EFI_ERROR(service->HashRegions(service, algorithm.HashGuid, regions.Count(), regions.Addresses(),
                                                regions.Lengths(), digest.Digest));
  if (!hashed) {
    ClearDigest();
    return FALSE;
  }
  return TRUE;
}

EFI_STATUS HashImageForSignedData(const void *SignedData, UINTN SignedDataSize) {
  SignatureServiceProtocol *service = gDriverState.SignatureService;
  if (service == nullptr || service->VerifySignedData == nullptr) {
    ClearDigest();
    return EFI_SECURITY_VIOLATION;
  }
  UINT8 algorithm = 0xFF;
  void *data = &algorithm;
  UINTN dataSize = 0;
  EFI_STATUS status = service->VerifySignedData(service, SignedData, SignedDataSize, nullptr, 0, &data, &dataSize,
                                                SIGNED_DATA_OP_DIGEST_ALGORITHM, SIGNED_DATA_FLAGS_QUERY);
  if (EFI_ERROR(status)) return status;
  if (algorithm >= HASH_ALG_COUNT) return EFI_UNSUPPORTED;
  if (!HashImage(algorithm)) return EFI_SECURITY_VIOLATION;
  return status;
}

}  // namespace imageauth
