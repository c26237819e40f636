/*
 * Serves the signature protocol with OpenSSL: it hashes memory regions and runs numbered
 * operations on a signed blob. The thunks check the protocol pointer they are called with and pass
 * the call on to the methods. VerifySignedData gets the decoded blob from Lookup, which caches it
 * in parsed_ by address and size, and then picks the check by operation number. A cached entry
 * lasts until a release with the same address and size, a change in the bytes, or the end of the
 * service.
 */
#include "sim/crypto/signature_service.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/crypto/verifier.h"
#include "sim/crypto/authenticode.h"
#include "uefi/hash_algorithm.h"

namespace sim {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr ParseCertificate(const void *data, UINTN size) {
  // The deleter is a function pointer, so even an empty result has to name X509_free. The size
  // limit keeps the cast to long below exact.
  if (data == nullptr || size == 0 || size > static_cast<UINTN>(INT32_MAX)) return {nullptr, X509_free};
  const unsigned char *p = static_cast<const unsigned char *>(data);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)), X509_free);
  // Trailing bytes after the certificate make it something else.
  if (cert && p != static_cast<const unsigned char *>(data) + size) cert.reset();
  return cert;
}

const EVP_MD *DigestForGuid(const EFI_GUID *guid) {
  if (guid == nullptr) return nullptr;
  if (*guid == EFI_HASH_ALGORITHM_SHA1_GUID) return EVP_sha1();
  if (*guid == EFI_HASH_ALGORITHM_SHA256_GUID) return EVP_sha256();
  if (*guid == EFI_HASH_ALGORITHM_SHA384_GUID) return EVP_sha384();
  if (*guid == EFI_HASH_ALGORITHM_SHA512_GUID) return EVP_sha512();
  return nullptr;
}

// Digest algorithm byte of operation 6; 0xFF for a digest UEFI does not name.
UINT8 AlgorithmByte(int nid) {
  switch (nid) {
    case NID_sha1:
      return SIGNED_DATA_ALG_SHA1;
    case NID_sha256:
      return SIGNED_DATA_ALG_SHA256;
    case NID_sha384:
      return SIGNED_DATA_ALG_SHA384;
    case NID_sha512:
      return SIGNED_DATA_ALG_SHA512;
    default:
      return 0xFF;
  }
}

// Certificate-hash entries of dbx: the to-be-signed hash and an EFI_TIME.
int TbsHashNid(UINTN size) {
  // The length alone selects the digest. EFI_TIME takes 16 bytes, so the accepted sizes are 48, 64
  // and 80, and a 48-byte entry is read as SHA-256 plus a time, not as a bare SHA-384 hash.
  switch (size) {
    case 32 + sizeof(EFI_TIME):
      return NID_sha256;
    case 48 + sizeof(EFI_TIME):
      return NID_sha384;
    case 64 + sizeof(EFI_TIME):
      return NID_sha512;
    default:
      return NID_undef;
  }
}

bool DigestMatches(const ParsedSignedData &parsed, void **data, UINTN *dataSize) {
  if (data == nullptr || dataSize == nullptr || *data == nullptr) return false;
  const std::vector<uint8_t> &expected = parsed.ImageDigest();
  // Here data is an input, the image digest the caller computed. Comparing sizes first keeps
  // memcmp within both buffers.
  return *dataSize == expected.size() && std::memcmp(*data, expected.data(), expected.size()) == 0;
}

SignatureService *g_entryService = nullptr;

bool PassesPolicy(const void *signedData, UINTN size) {
  // malloc may return null for zero bytes, which would look like running out of memory, so at
  // least one byte is requested.
  common::crypto::Allocator heap{nullptr, [](void *, UINTN bytes) { return std::malloc(bytes == 0 ? 1 : bytes); },
                                 [](void *, void *block) { std::free(block); }};
  return common::crypto::CheckSignedDataPolicy(heap, signedData, size) == EFI_SUCCESS;
}

}  // namespace

SignatureService::SignatureService(EFI_BOOT_SERVICES *bootServices) : bootServices_(bootServices) {
  instance_.protocol.Reserved = nullptr;
  instance_.protocol.VerifySignedData = VerifySignedDataThunk;
  instance_.protocol.HashRegions = HashRegionsThunk;
  instance_.owner = this;
}

SignatureService::~SignatureService() = default;

EFI_STATUS SignatureService::Install(EFI_HANDLE *handle) {
  if (bootServices_ == nullptr) return EFI_NOT_READY;
  // A handle that starts as null makes InstallProtocolInterface create a new one; a caller's own
  // handle is used or filled in instead.
  EFI_HANDLE local = nullptr;
  EFI_HANDLE *target = handle != nullptr ? handle : &local;
  return bootServices_->InstallProtocolInterface(target, &SignatureServiceProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 &instance_.protocol);
}

EFI_STATUS EFIAPI SignatureService::VerifySignedDataThunk(SignatureServiceProtocol *This, const void *SignedData,
                                                          UINTN SignedDataSize, const void *TrustedData,
                                                          UINTN TrustedDataSize, void **Data, UINTN *DataSize,
                                                          UINT8 Operation, UINT32 Flags) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The cast holds only while protocol is the first member of Instance, so that both share one
  // address. The owner set by the constructor then leads back to the service.
  auto *instance = reinterpret_cast<Instance *>(This);
  return instance->owner->VerifySignedData(SignedData, SignedDataSize, TrustedData, TrustedDataSize, Data, DataSize,
                                           Operation, Flags);
}

EFI_STATUS EFIAPI SignatureService::HashRegionsThunk(SignatureServiceProtocol *This, const EFI_GUID *HashAlgorithm,
                                                     UINTN RegionCount, const void *const *RegionAddresses,
                                                     const UINTN *RegionLengths, UINT8 *Digest) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return HashRegions(HashAlgorithm, RegionCount, RegionAddresses, RegionLengths, Digest);
}

EFI_STATUS SignatureService::HashRegions(const EFI_GUID *hashAlgorithm, UINTN regionCount,
                                         const void *const *regionAddresses, const UINTN *regionLengths,
                                         UINT8 *digest) {
  if (hashAlgorithm == nullptr || digest == nullptr) return EFI_INVALID_PARAMETER;
  if (regionCount != 0 && (regionAddresses == nullptr || regionLengths == nullptr)) return EFI_INVALID_PARAMETER;
  const EVP_MD *md = DigestForGuid(hashAlgorithm);
  if (md == nullptr) return EFI_UNSUPPORTED;
  // The regions are checked before hashing starts, so a bad argument leaves digest untouched. A
  // null address is accepted with length 0, and zero regions give the hash of empty input.
  for (UINTN i = 0; i < regionCount; ++i) {
    if (regionAddresses[i] == nullptr && regionLengths[i] != 0) return EFI_INVALID_PARAMETER;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return EFI_DEVICE_ERROR;
  for (UINTN i = 0; i < regionCount; ++i) {
    if (regionLengths[i] != 0 && EVP_DigestUpdate(ctx.get(), regionAddresses[i], regionLengths[i]) != 1) {
      return EFI_DEVICE_ERROR;
    }
  }
  unsigned int size = 0;
  // Writes the full digest without knowing the buffer's size, so the caller must provide room for
  // it: 32 bytes for SHA-256, 64 for SHA-512.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// Returns a pointer owned by parsed_, good until that entry is erased, or null when the blob is
// refused. Refusals are not cached, so a bad blob is checked again on the next call.
ParsedSignedData *SignatureService::Lookup(const void *signedData, UINTN size) {
  // With the size in the key, an entry found has a copy of exactly that many bytes, which keeps
  // the comparison below in range.
  auto key = std::make_pair(signedData, size);
  auto it = parsed_.find(key);
  if (it != parsed_.end()) {
    // The same buffer may have been refilled since: the parse must be of these bytes.
    if (std::memcmp(it->second->Der().data(), signedData, size) == 0) return it->second.get();
    parsed_.erase(it);
  }
  // The acceptance policy's structure rules come first, so that both
  // services refuse the same malformed signatures.
  if (!PassesPolicy(signedData, size)) return nullptr;
  auto parsed = ParsedSignedData::Parse({static_cast<const uint8_t *>(signedData), size});
  if (!parsed) return nullptr;
  // Taken before the move below, which leaves parsed empty.
  ParsedSignedData *raw = parsed.get();
  parsed_[key] = std::move(parsed);
  return raw;
}

EFI_STATUS SignatureService::CertificateList(const ParsedSignedData &parsed, bool signerChain, void **data,
                                             UINTN *dataSize) {
  if (data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<X509 *> certs = signerChain ? parsed.SignerChain() : parsed.OtherCertificates();
  // The count is one byte.
  if (certs.size() > 255) certs.resize(255);
  std::vector<std::vector<uint8_t>> ders;
  // The buffer holds the count byte, then the item table, then the certificates end to end. For
  // two of 900 and 1100 bytes the total is 1 plus two items plus 2000, and the second certificate
  // starts 900 bytes after the first.
  size_t total = 1 + certs.size() * sizeof(SIGNATURE_SERVICE_CERT_ITEM);
  // Encoding comes before the allocation: the sizes are needed for the total, and a failure here
  // leaves no pool memory to free.
  for (X509 *cert : certs) {
    unsigned char *der = nullptr;
    int size = i2d_X509(cert, &der);
    if (size <= 0) return EFI_DEVICE_ERROR;
    ders.emplace_back(der, der + size);
    OPENSSL_free(der);
    total += static_cast<size_t>(size);
  }
  if (bootServices_ == nullptr) return EFI_OUT_OF_RESOURCES;
  void *buffer = nullptr;
  // The outputs are set only after everything has succeeded. From then on the pool buffer is the
  // caller's to free, as the service keeps no pointer to it.
  if (EFI_ERROR(bootServices_->AllocatePool(EfiBootServicesData, total, &buffer)) || buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *bytes = static_cast<uint8_t *>(buffer);
  bytes[0] = static_cast<uint8_t>(ders.size());
  size_t blob = 1 + ders.size() * sizeof(SIGNATURE_SERVICE_CERT_ITEM);
  for (size_t i = 0; i < ders.size(); ++i) {
    // Items hold absolute addresses into this same buffer, so a copy of it would still point at
    // the original. The table starts at offset 1 and may be unaligned, hence the memcpy.
    SIGNATURE_SERVICE_CERT_ITEM item{static_cast<UINT32>(ders[i].size()),
                                     static_cast<UINT64>(reinterpret_cast<uintptr_t>(bytes + blob))};
    std::memcpy(bytes + 1 + i * sizeof(item), &item, sizeof(item));
    std::memcpy(bytes + blob, ders[i].data(), ders[i].size());
    blob += ders[i].size();
  }
  *data = buffer;
  *dataSize = total;
  return EFI_SUCCESS;
}

EFI_STATUS SignatureService::VerifySignedData(const void *signedData, UINTN signedDataSize, const void *trustedData,
                                              UINTN trustedDataSize, void **data, UINTN *dataSize, UINT8 operation,
                                              UINT32 flags) {
  (void)flags;
  if (signedData == nullptr || signedDataSize == 0) return EFI_INVALID_PARAMETER;
  // Handled before Lookup, so a release never parses anything. Releasing a blob that is not cached
  // also succeeds.
  if (operation == SIGNED_DATA_OP_RELEASE) {
    parsed_.erase(std::make_pair(signedData, signedDataSize));
    return EFI_SUCCESS;
  }
  ParsedSignedData *parsed = Lookup(signedData, signedDataSize);
  if (parsed == nullptr) return EFI_UNSUPPORTED;

  switch (operation) {
    case SIGNED_DATA_OP_DIGEST_ALGORITHM: {
      // The result goes into a byte the caller supplies through data; nothing is allocated for
      // this operation.
      if (data == nullptr || *data == nullptr) return EFI_INVALID_PARAMETER;
      UINT8 algorithm = AlgorithmByte(parsed->DigestNid());
      if (algorithm == 0xFF) return EFI_UNSUPPORTED;
      *static_cast<UINT8 *>(*data) = algorithm;
      return EFI_SUCCESS;
    }
    case SIGNED_DATA_OP_VERIFY_TRUSTED: {
      X509Ptr anchor = ParseCertificate(trustedData, trustedDataSize);
      if (!anchor) return EFI_INVALID_PARAMETER;
      // The signature covers the digest inside the blob, not the image itself. Without this
      // comparison a valid signature taken from another image would pass.
      if (!DigestMatches(*parsed, data, dataSize)) return EFI_SECURITY_VIOLATION;
      return parsed->ChainsTo(anchor.get()) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
    }
    case SIGNED_DATA_OP_CHECK_FORBIDDEN: {
      if (trustedData == nullptr) return EFI_INVALID_PARAMETER;
      // Certificate bytes are tried first, and what does not parse as one is taken as a hash
      // entry. Success here means the forbidden item was found, so callers must read it as a
      // reason to reject.
      if (X509Ptr forbidden = ParseCertificate(trustedData, trustedDataSize)) {
        return parsed->ChainContains(forbidden.get()) ? EFI_SUCCESS : EFI_NOT_FOUND;
      }
      int nid = TbsHashNid(trustedDataSize);
      if (nid == NID_undef) return EFI_INVALID_PARAMETER;
      // The hash is what precedes the closing EFI_TIME: 48 bytes of trusted data leave 32.
      // TbsHashNid has already ruled out shorter input, so the subtraction cannot wrap.
      std::span<const uint8_t> hash(static_cast<const uint8_t *>(trustedData), trustedDataSize - sizeof(EFI_TIME));
      return parsed->ChainHasTbsHash(nid, hash) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    case SIGNED_DATA_OP_VERIFY_TIMESTAMP: {
      if (dataSize == nullptr) return EFI_INVALID_PARAMETER;
      X509Ptr anchor = ParseCertificate(trustedData, trustedDataSize);
      if (!anchor) return EFI_INVALID_PARAMETER;
      // The time goes back through dataSize, as seconds since 1970 and not a size; data is not
      // used.
      std::optional<uint64_t> seconds = parsed->TimestampVerifiedBy(anchor.get());
      if (!seconds) return EFI_SECURITY_VIOLATION;
      *dataSize = *seconds;
      return EFI_SUCCESS;
    }
    case SIGNED_DATA_OP_SIGNER_CHAIN:
      return CertificateList(*parsed, true, data, dataSize);
    case SIGNED_DATA_OP_OTHER_CERTIFICATES:
      return CertificateList(*parsed, false, data, dataSize);
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS EFIAPI SignatureServiceEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  // Does nothing on the first entry, when the pointer is null. Later entries end the previous
  // service along with its cache, so its protocol pointer must not be used after that.
  delete g_entryService;
  g_entryService = new SignatureService(SystemTable->BootServices);
  return g_entryService->Install();
}

}  // namespace sim
