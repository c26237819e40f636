// The platform's cryptographic service on the host: SignatureServiceProtocol
// (zynboot/signature_service.h) as a simulated firmware driver, built
// on OpenSSL 3.
//
//   sim::SignatureService service(systemTable->BootServices);
//   service.Install();                 // new handle with the protocol
//   SignatureServiceProtocol *p = service.Protocol();
//
// or, as the DXE dispatcher would run it, SignatureServiceEntryPoint(image,
// systemTable), which installs one service kept until the next entry.
//
// How the operations of VerifySignedData are carried out:
// - SignedData is read with OpenSSL's PKCS#7 parser (Authenticode content is
//   SpcIndirectDataContent, which the CMS parser refuses); imageauth passes
//   exactly the DER element, having checked and left out the certificate
//   entry's padding itself; the RFC 3161
//   timestamp token in the signer's unsigned attributes
//   (1.3.6.1.4.1.311.3.3.1) is read with its CMS parser.
// - Signatures are checked against the content bytes of the
//   SpcIndirectDataContent, as Authenticode signs them.
// - Chains: the trusted certificate of operations 1 and 16 is a trust anchor
//   whatever its place in the chain: a root, an intermediate, or the signer
//   itself. Certificate validity times are not enforced (firmware has no
//   trusted clock, and the certificates of real signed images outlive their
//   validity), and no key-usage purpose is required of the chain.
// - Operation 12 (forbidden certificate): TrustedData that parses as a DER
//   X.509 certificate is a certificate, found when it is in the signer chain
//   the SignedData carries or has issued the top of that chain; otherwise
//   48, 64 or 80 bytes are a SHA-256, SHA-384 or SHA-512 hash of a
//   to-be-signed certificate followed by an EFI_TIME (not used here), found
//   when a certificate of the chain has that hash. Anything else fails:
//   imageauth, which knows the list type, always passes exactly hash + 16
//   bytes (a zeroed time when the dbx entry stops after the hash).
// - Operation 16 returns the genTime of the timestamp, whose message imprint
//   must be the hash of the Authenticode signature value, in seconds since
//   1970 in *DataSize.
// - Operations 0x12 and 0x11 return one boot-services pool buffer holding the
//   count, the packed items and the DER certificates themselves (the item
//   addresses point into the buffer), so it stays valid until the caller
//   releases it. 0x12 is the chain from the signer up through the
//   certificates carried; 0x11 the carried certificates not in that chain.
// - A SignedData is parsed once and kept until operation 0 for it (matched by
//   address, size and contents).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "uefi/tables.h"
#include "zynboot/signature_service.h"

namespace sim {

class ParsedSignedData;

class SignatureService {
 public:
  // BootServices serves the pool of the certificate lists; without it those
  // operations answer EFI_OUT_OF_RESOURCES.
  explicit SignatureService(EFI_BOOT_SERVICES *bootServices = nullptr);
  ~SignatureService();
  SignatureService(const SignatureService &) = delete;
  SignatureService &operator=(const SignatureService &) = delete;

  SignatureServiceProtocol *Protocol() { return &instance_.protocol; }
  // Installs the protocol on a new handle (or on *Handle when it is set).
  EFI_STATUS Install(EFI_HANDLE *handle = nullptr);

  EFI_STATUS VerifySignedData(const void *signedData, UINTN signedDataSize, const void *trustedData,
                              UINTN trustedDataSize, void **data, UINTN *dataSize, UINT8 operation, UINT32 flags);
  static EFI_STATUS HashRegions(const EFI_GUID *hashAlgorithm, UINTN regionCount, const void *const *regionAddresses,
                                const UINTN *regionLengths, UINT8 *digest);

  // SignedData parses still held (not yet released by operation 0).
  size_t OpenSignedDataCount() const { return parsed_.size(); }

 private:
  struct Instance {
    SignatureServiceProtocol protocol;  // first: the interface pointer is the instance
    SignatureService *owner;
  };
  static EFI_STATUS EFIAPI VerifySignedDataThunk(SignatureServiceProtocol *This, const void *SignedData,
                                                 UINTN SignedDataSize, const void *TrustedData, UINTN TrustedDataSize,
                                                 void **Data, UINTN *DataSize, UINT8 Operation, UINT32 Flags);
  static EFI_STATUS EFIAPI HashRegionsThunk(SignatureServiceProtocol *This, const EFI_GUID *HashAlgorithm,
                                            UINTN RegionCount, const void *const *RegionAddresses,
                                            const UINTN *RegionLengths, UINT8 *Digest);

  ParsedSignedData *Lookup(const void *signedData, UINTN size);
  EFI_STATUS CertificateList(const ParsedSignedData &parsed, bool signerChain, void **data, UINTN *dataSize);

  Instance instance_;
  EFI_BOOT_SERVICES *bootServices_;
  std::map<std::pair<const void *, UINTN>, std::unique_ptr<ParsedSignedData>> parsed_;
};

// Driver entry: installs a fresh service on a new handle.
EFI_STATUS EFIAPI SignatureServiceEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

}  // namespace sim
