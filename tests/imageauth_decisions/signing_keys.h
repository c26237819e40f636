// Keys, certificates and signed images made once per test program with the
// openssl tool and osslsigncode: a code-signing root and signer, an
// unrelated certificate, a time-stamping authority, and one sample image
// unsigned, signed, and signed with timestamps around a revocation time.
#pragma once

#include <cstdint>
#include <string>

#include "imageauth_core/test_support.h"
#include "machine.h"

namespace decisions_test {

// The revocation time the timestamped images are placed around.
inline constexpr uint64_t RevocationTime = 1700000000;  // 2023-11-14T22:13:20Z

struct SigningKeys {
  authtest::ScratchDir dir;
  authtest::TestKey root, signer, unrelated, tsaRoot, tsa;
  // An intermediate CA under root and a signer under it.
  authtest::TestKey ca, caSigner;
  Bytes rootDer, signerDer, unrelatedDer, tsaRootDer, caDer, caSignerDer;
  Bytes unsignedImage;
  Bytes signedImage;      // SHA-256 signature by signer, no timestamp
  Bytes sha1SignedImage;  // SHA-1 signature by signer
  Bytes caSignedImage;    // SHA-256 signature by caSigner, carrying caSigner and ca
  Bytes stampedBefore;    // timestamped an hour before RevocationTime
  Bytes stampedAt;        // timestamped at RevocationTime
  Bytes stampedAfter;     // timestamped an hour after
  Bytes signerTbsSha256;  // SHA-256 of the signer certificate's to-be-signed part
  // The image's Authenticode digests, by algorithm index.
  Bytes digest[4];
};

// Nothing (and a reason) when the signing tools are missing.
const SigningKeys *Keys(std::string *whyNot);

// Signs File with osslsigncode as Signer (chain: signer only); with a
// timestamp at StampTime when it is not 0.
Bytes SignImage(const SigningKeys &keys, const Bytes &image, const char *digest, uint64_t stampTime);
// The same as Signer, carrying the PEM certificates in Certs.
Bytes SignImageAs(const SigningKeys &keys, const Bytes &image, const char *digest, uint64_t stampTime,
                  const authtest::TestKey &signer, const std::filesystem::path &certs);

// The hash (an OpenSSL digest NID) of a DER certificate's to-be-signed part.
Bytes TbsHash(const Bytes &der, int nid);

// The unsigned image with Table appended as its certificate table and the
// security directory pointing at it; the Authenticode digest is unchanged.
Bytes AttachCertificateTable(const Bytes &unsignedImage, const Bytes &table);

// A dbx certificate-hash entry: the hash followed by an EFI_TIME.
Bytes CertificateHashEntry(const Bytes &tbsHash, const EFI_TIME &revoked);
EFI_TIME TimeOf(uint64_t secondsSince1970);

}  // namespace decisions_test
