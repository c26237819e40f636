// Both signature services on the same mutated Authenticode SignedData
// (signatures, attributes and certificate lists are all in the bytes):
// every operation, with each carried certificate as the trusted entry, must
// give the same answer or a difference docs/signature-policy.md tolerates;
// anything else stops the run. The freestanding service must also give back
// every pool block it takes.
//
// Input: the SignedData as it follows a WIN_CERTIFICATE header.
#include <cstdio>

#include "common/crypto/signed_data.h"
#include "tests/signature_differential/dual_service.h"

namespace {

using differential::Bytes;
using differential::DualService;
using differential::Outcome;

// Enough entries to reach every link of a three-certificate chain and the
// timestamp authority, not so many that a run takes long.
constexpr size_t kMaxEntries = 5;

bool gMalformedCertificate = false;

void Check(DualService &services, const Bytes &signedData, const Bytes &trusted, UINT8 operation, const Bytes &digest) {
  size_t blocks = services.LiveBlocks();
  Outcome host = services.Run(services.Host(), signedData, trusted, operation, digest);
  Outcome firmware = services.Run(services.Firmware(), signedData, trusted, operation, digest);
  if (!differential::Agrees(operation, host, firmware, gMalformedCertificate)) {
    std::fprintf(stderr, "operation 0x%x: host %s, firmware %s\n", operation, differential::Describe(host).c_str(),
                 differential::Describe(firmware).c_str());
    __builtin_trap();
  }
  if (services.LiveBlocks() != blocks) {
    std::fprintf(stderr, "operation 0x%x kept %zu pool blocks\n", operation, services.LiveBlocks() - blocks);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 0x10000) return 0;
  static DualService *services = new DualService;
  Bytes signedData(data, data + size);
  gMalformedCertificate = false;
  Check(*services, signedData, {}, SIGNED_DATA_OP_DIGEST_ALGORITHM, {});

  // The entries and the image digest come from the freestanding parse;
  // where it refuses, both services must have refused operation 6 already.
  common::crypto::Allocator heap = differential::HeapAllocator();
  common::crypto::SignedData parsed;
  if (common::crypto::ParseSignedData(heap, {data, size}, common::crypto::ContentKind::Authenticode, parsed) !=
      common::crypto::ParseResult::Ok) {
    return 0;
  }
  Bytes digest(parsed.ImageDigestValue.Data, parsed.ImageDigestValue.Data + parsed.ImageDigestValue.Size);
  for (UINTN i = 0; i < parsed.CertificateCount; ++i) {
    gMalformedCertificate = gMalformedCertificate || parsed.Certificates[i].ExtensionsMalformed;
  }
  std::vector<Bytes> entries;
  for (UINTN i = 0; i < parsed.CertificateCount && entries.size() < kMaxEntries; ++i) {
    const auto &der = parsed.Certificates[i].Der;
    entries.emplace_back(der.Data, der.Data + der.Size);
  }
  common::crypto::ReleaseSignedData(heap, parsed);

  Check(*services, signedData, {}, SIGNED_DATA_OP_SIGNER_CHAIN, {});
  Check(*services, signedData, {}, SIGNED_DATA_OP_OTHER_CERTIFICATES, {});
  for (const Bytes &entry : entries) {
    Check(*services, signedData, entry, SIGNED_DATA_OP_VERIFY_TRUSTED, digest);
    Check(*services, signedData, entry, SIGNED_DATA_OP_CHECK_FORBIDDEN, digest);
    Check(*services, signedData, entry, SIGNED_DATA_OP_VERIFY_TIMESTAMP, digest);
  }
  return 0;
}
