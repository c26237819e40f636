// Arbitrary bytes as the db, dbx and dbt variables and as the certificate
// table of an otherwise valid image, through the whole verification handler:
// no list, entry or certificate length may lead a read outside its buffer,
// and every pool block the driver takes for one image goes back or into a
// published record. (Run with -detect_leaks=0: the host signature service's
// OpenSSL calls keep allocations of their own that are not the driver's.)
//
// Input: flags (1 byte: bit 0 audit mode, bit 1 dbx unreadable, bit 2 no
// dbt), three little-endian 16-bit sizes (db, dbx, dbt), those variables'
// bytes, then the certificate table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "verification_host.h"

// ZYN_FUZZ_BASE_IMAGE=path writes the base image there, so that a seed can
// carry a real signature of it (osslsigncode) and reach the signer checks.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *path = std::getenv("ZYN_FUZZ_BASE_IMAGE")) {
    if (FILE *out = std::fopen(path, "wb")) {
      std::fwrite(fuzzhost::BaseImage().data(), 1, fuzzhost::BaseImage().size(), out);
      std::fclose(out);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace fuzzhost;
  if (size < 7) return 0;
  uint8_t flags = data[0];
  size_t lengths[3];
  for (int i = 0; i < 3; ++i) lengths[i] = data[1 + 2 * i] | (data[2 + 2 * i] << 8);
  size_t at = 7;
  Variables &variables = TheVariables();
  variables = {};
  variables.dbxUnreadable = (flags & 2) != 0;
  const char16_t *names[3] = {u"db", u"dbx", u"dbt"};
  for (int i = 0; i < 3; ++i) {
    size_t take = lengths[i] < size - at ? lengths[i] : size - at;
    if (!(i == 2 && (flags & 4))) variables.values[names[i]].assign(data + at, data + at + take);
    at += take;
  }
  if (flags & 1) variables.values[u"AuditMode"] = {1};
  std::vector<uint8_t> image = WithCertificateTable(data + at, size - at);
  EFI_STATUS status = VerifyOnce(image);
  if ((flags & 1) && status != EFI_SUCCESS) __builtin_trap();  // audit mode allows everything
  return 0;
}
