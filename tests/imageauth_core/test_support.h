// Helpers of the imageauth core tests: files, external signing tools, the
// certificate table of a PE file, and imageauth set up on a pool-only boot
// services table with the host signature service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/host/host_pool.h"
#include "imageauth/image_policy.h"
#include "sim/crypto/signature_service.h"

namespace authtest {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::filesystem::path &path);
void WriteFile(const std::filesystem::path &path, const Bytes &bytes);

struct CommandResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs Command through the shell; arguments must already be quoted.
CommandResult RunCommand(const std::string &command);
bool ToolAvailable(const std::string &tool);

// A fresh directory removed at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path &Path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A self-signed RSA key and certificate made with the openssl tool:
// Dir/Name.key, Dir/Name.crt (PEM) and Dir/Name.der.
struct TestKey {
  std::filesystem::path key, cert, der;
};
TestKey MakeKey(const ScratchDir &dir, const std::string &name, const std::string &extraArgs = "");
// Extensions of issued test certificates (openssl x509 -extfile syntax).
inline constexpr const char *CodeSigningLeaf =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";
inline constexpr const char *TimeStampingLeaf =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n";
inline constexpr const char *IntermediateCa = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
// A key and certificate issued by Issuer with the given extensions.
TestKey MakeIssuedKey(const ScratchDir &dir, const std::string &name, const TestKey &issuer,
                      const std::string &extensions);

// The SignedData bytes of each PKCS#7 entry of the file's certificate table.
std::vector<Bytes> SignaturesOf(const Bytes &file);

// "hash: <hex>" of pesign -h, as hex.
std::string PesignHash(const std::filesystem::path &file);

// The signed binaries the fetch script puts in the build tree.
std::filesystem::path SignedBinary(const std::string &name);

std::string Hex(const uint8_t *bytes, size_t size);
inline std::string Hex(const Bytes &bytes) { return Hex(bytes.data(), bytes.size()); }

// imageauth with a host pool as its only boot service and a signature service;
// the driver state is reset on construction and destruction.
class ImageAuthHarness {
 public:
  ImageAuthHarness();
  ~ImageAuthHarness();
  sim::SignatureService &Service() { return service_; }
  EFI_BOOT_SERVICES *BootServices() { return pool_.Table(); }
  common::host::HostPool &Pool() { return pool_; }
  // Sets the image under verification (the harness keeps the bytes).
  void SetImage(Bytes image);
  const Bytes &Image() const { return image_; }
  std::string DigestHex() const;
  // Pool blocks handed out through the table since the harness was made
  // and not yet released.
  size_t LivePool() const;

 private:
  common::host::HostPool pool_;
  sim::SignatureService service_;
  Bytes image_;
};

// Operations of the signature service on one SignedData, releasing it at the end.
EFI_STATUS Verify(sim::SignatureService &service, const Bytes &signedData, const Bytes &trusted, UINT8 operation,
                  void **data, UINTN *dataSize);

// DER certificates of a certificate list buffer (operations 0x11 and 0x12).
std::vector<Bytes> CertificateListItems(const void *buffer, UINTN size);

}  // namespace authtest
