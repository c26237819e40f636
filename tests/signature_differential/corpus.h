// What the differential tests run both services over: images signed by the
// signing tools with the keys and chains of a Case, and every operation on
// each of their signatures against every certificate that could matter.
#pragma once

#include <string>
#include <vector>

#include "builder.h"

namespace differential {

struct PemFiles {
  std::string key, cert;
};
// Writes Cert's key and certificate (PEM) under Dir as Name.key/Name.crt.
PemFiles WritePem(const std::string &dir, const std::string &name, const Cert &cert);

// The certificates a signature carries, and those of its RFC 3161 tokens.
std::vector<Bytes> CarriedCertificates(const Bytes &signedData, bool tokens);

struct Comparison {
  std::string what;
  Outcome host, firmware;
};

// Every operation on SignedData with each of Trusted as TrustedData (and
// their TBS-hash entries for operation 12), Digest as the image digest;
// the list of answers, compared or not.
std::vector<Comparison> CompareAll(DualService &services, const Bytes &signedData, const std::vector<Bytes> &trusted,
                                   const Bytes &digest);

}  // namespace differential
