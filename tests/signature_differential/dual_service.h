// The two signature services side by side, for the differential tests and
// the differential fuzz target: the host one (OpenSSL) and the freestanding
// one, each on the same host pool, each SignedData released after
// every operation as imageauth does.
//
// Outcome is what an operation answers: its status and, on success, its
// value (operation 6's algorithm byte, operation 16's signing time, the
// certificates of 0x11 and 0x12). Agrees() is the comparison with the
// tolerated differences of docs/signature-policy.md.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/service.h"
#include "common/host/host_pool.h"
#include "common/crypto/signed_data.h"
#include "sim/crypto/signature_service.h"

namespace differential {

using Bytes = std::vector<uint8_t>;

struct Outcome {
  EFI_STATUS status = EFI_SUCCESS;
  std::string value;
  bool operator==(const Outcome &) const = default;
};

// The verifier's working memory from the C heap, for host callers that
// parse with it directly.
inline common::crypto::Allocator HeapAllocator() {
  return {nullptr, [](void *, UINTN n) { return std::malloc(n == 0 ? 1 : n); }, [](void *, void *p) { std::free(p); }};
}

inline std::string HexOf(const uint8_t *bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

inline std::string StatusText(EFI_STATUS status) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(status));
  return text;
}

inline std::string Describe(const Outcome &o) { return StatusText(o.status) + (o.value.empty() ? "" : " " + o.value); }

// Any two refusals of operations 1 and 16 mean the same to imageauth ("not
// verified"); for operation 12 "not found" and "not an entry it can use" do.
// Everything else must be equal.
// MalformedCertificate: the signature carries a certificate with a known
// extension that does not decode, which the firmware never puts on a path
// and OpenSSL may.
inline bool Agrees(UINT8 operation, const Outcome &host, const Outcome &firmware, bool malformedCertificate = false) {
  if (host == firmware) return true;
  if (operation == SIGNED_DATA_OP_VERIFY_TRUSTED || operation == SIGNED_DATA_OP_VERIFY_TIMESTAMP) {
    if (malformedCertificate && host.status == EFI_SUCCESS) return EFI_ERROR(firmware.status);
    return EFI_ERROR(host.status) && EFI_ERROR(firmware.status);
  }
  // The certificate lists (audit mode only) may split the carried
  // certificates differently between the signer chain and the others when
  // a carried certificate's extensions or key do not decode; the signer
  // comes first in both.
  if (operation == SIGNED_DATA_OP_SIGNER_CHAIN || operation == SIGNED_DATA_OP_OTHER_CERTIFICATES) {
    if (host.status != EFI_SUCCESS || firmware.status != EFI_SUCCESS) return false;
    if (operation == SIGNED_DATA_OP_OTHER_CERTIFICATES) return true;
    auto signer = [](const std::string &list) { return list.substr(list.find(':') + 1, 17); };
    return signer(host.value) == signer(firmware.value);
  }
  if (operation == SIGNED_DATA_OP_CHECK_FORBIDDEN) {
    auto notFound = [](EFI_STATUS s) { return s == EFI_NOT_FOUND || s == EFI_INVALID_PARAMETER; };
    return notFound(host.status) && notFound(firmware.status);
  }
  return false;
}

class DualService {
 public:
  DualService() : host_(pool_.Table()) { common::crypto::InitService(firmware_, pool_.Table()); }
  DualService(const DualService &) = delete;
  DualService &operator=(const DualService &) = delete;

  SignatureServiceProtocol *Host() { return host_.Protocol(); }
  SignatureServiceProtocol *Firmware() { return &firmware_.Protocol; }
  // Pool blocks not given back.
  size_t LiveBlocks() const { return pool_.Live(); }
  common::host::HostPool &Pool() { return pool_; }

  // One operation as imageauth makes it: Digest is *Data for operations 1,
  // 12 and 16.
  Outcome Run(SignatureServiceProtocol *p, const Bytes &signedData, const Bytes &trusted, UINT8 operation,
              const Bytes &digest = {}) {
    Bytes digestCopy = digest;
    UINT8 algorithm = 0xEE;
    void *data = nullptr;
    UINTN size = 0;
    UINT32 flags = SIGNED_DATA_FLAGS_VERIFY;
    if (operation == SIGNED_DATA_OP_DIGEST_ALGORITHM) {
      data = &algorithm;
      flags = SIGNED_DATA_FLAGS_QUERY;
    } else if (operation != SIGNED_DATA_OP_SIGNER_CHAIN && operation != SIGNED_DATA_OP_OTHER_CERTIFICATES) {
      data = digestCopy.empty() ? nullptr : digestCopy.data();
      size = digestCopy.size();
    }
    Outcome out;
    out.status =
        p->VerifySignedData(p, signedData.data(), signedData.size(), trusted.empty() ? nullptr : trusted.data(),
                            trusted.size(), &data, &size, operation, flags);
    if (out.status == EFI_SUCCESS) {
      if (operation == SIGNED_DATA_OP_DIGEST_ALGORITHM) out.value = std::to_string(algorithm);
      if (operation == SIGNED_DATA_OP_VERIFY_TIMESTAMP) out.value = std::to_string(size);
      if (operation == SIGNED_DATA_OP_SIGNER_CHAIN || operation == SIGNED_DATA_OP_OTHER_CERTIFICATES) {
        out.value = ListText(data, size);
        pool_.Table()->FreePool(data);
      }
    }
    p->VerifySignedData(p, signedData.data(), signedData.size(), nullptr, 0, nullptr, nullptr, SIGNED_DATA_OP_RELEASE,
                        SIGNED_DATA_FLAGS_NONE);
    return out;
  }

 private:
  // The certificates of a list as SHA-256 fingerprints, in order.
  static std::string ListText(const void *buffer, UINTN size) {
    auto *bytes = static_cast<const uint8_t *>(buffer);
    if (bytes == nullptr || size < 1) return "malformed list";
    std::string text = std::to_string(bytes[0]) + ":";
    for (size_t i = 0; i < bytes[0]; ++i) {
      if (1 + (i + 1) * sizeof(SIGNATURE_SERVICE_CERT_ITEM) > size) return "malformed list";
      SIGNATURE_SERVICE_CERT_ITEM item;
      std::memcpy(&item, bytes + 1 + i * sizeof(item), sizeof(item));
      auto *cert = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(item.CertAddress));
      unsigned char digest[32];
      unsigned int length = 0;
      EVP_Digest(cert, item.CertSize, digest, &length, EVP_sha256(), nullptr);
      text += " " + HexOf(digest, 8);
    }
    return text;
  }

  common::host::HostPool pool_;
  sim::SignatureService host_;
  common::crypto::ServiceInstance firmware_{};
};

}  // namespace differential
