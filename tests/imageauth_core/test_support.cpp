/*
 * Runs external tools, makes short-lived keys and certificates, takes the signatures out of PE
 * files and connects the driver to a simulated pool and signature service. Shell commands go
 * through RunCommand, on which the tool check, the key makers and PesignHash are built; its output
 * passes through files in a ScratchDir that is deleted on return. Failed file access and key
 * making throw std::runtime_error, while PesignHash returns the failure as text. ImageAuthHarness
 * writes to the driver's global state when it is built and resets it when destroyed, so two
 * harnesses must not be in use at once.
 */
#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

#include "uefi/pe_image.h"

namespace authtest {

namespace fs = std::filesystem;

Bytes ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

CommandResult RunCommand(const std::string &command) {
  ScratchDir dir;
  fs::path out = dir / "stdout", err = dir / "stderr";
  // The parentheses run the command in a subshell, so the redirections cover all parts of an "a &&
  // b" command such as those in MakeKey.
  std::string full = "(" + command + ") >'" + out.string() + "' 2>'" + err.string() + "'";
  int raw = std::system(full.c_str());
  CommandResult result;
  // -1 stands for a command that did not exit normally, for example one ended by a signal.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  Bytes o = ReadFile(out), e = ReadFile(err);
  result.out.assign(o.begin(), o.end());
  result.err.assign(e.begin(), e.end());
  return result;
}

bool ToolAvailable(const std::string &tool) { return RunCommand("command -v " + tool).status == 0; }

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X characters in place, so the string has to be writable and holds the
  // real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "imageauth-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error_code remove_all reports failure without throwing a filesystem error, which a
  // destructor must not let out.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Makes a self-signed certificate as PEM and DER with an unencrypted key, so that no tool asks for
// a passphrase. The name is used for the files and the subject: it must not contain a single
// quote, and using it twice in one directory overwrites the first key. extraArgs goes to openssl
// req unquoted.
TestKey MakeKey(const ScratchDir &dir, const std::string &name, const std::string &extraArgs) {
  TestKey key{dir / (name + ".key"), dir / (name + ".crt"), dir / (name + ".der")};
  CommandResult r =
      RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=" + name + "' -keyout '" +
                 key.key.string() + "' -out '" + key.cert.string() + "' " + extraArgs + " && openssl x509 -in '" +
                 key.cert.string() + "' -outform DER -out '" + key.der.string() + "'");
  if (r.status != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return key;
}

TestKey MakeIssuedKey(const ScratchDir &dir, const std::string &name, const TestKey &issuer,
                      const std::string &extensions) {
  TestKey key{dir / (name + ".key"), dir / (name + ".crt"), dir / (name + ".der")};
  fs::path csr = dir / (name + ".csr"), ext = dir / (name + ".ext");
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before openssl reads it.
  std::ofstream(ext) << extensions;
  CommandResult r = RunCommand(
      "openssl req -new -newkey rsa:2048 -nodes -subj '/CN=" + name + "' -keyout '" + key.key.string() + "' -out '" +
      csr.string() + "' && openssl x509 -req -in '" + csr.string() + "' -CA '" + issuer.cert.string() + "' -CAkey '" +
      issuer.key.string() + "' -CAcreateserial -days 30 -extfile '" + ext.string() + "' -out '" + key.cert.string() +
      "' && openssl x509 -in '" + key.cert.string() + "' -outform DER -out '" + key.der.string() + "'");
  if (r.status != 0) throw std::runtime_error("issuing " + name + " failed: " + r.err);
  return key;
}

std::vector<Bytes> SignaturesOf(const Bytes &file) {
  std::vector<Bytes> signatures;
  // Reads past the end give 0, so a truncated file leads to an empty result.
  auto load32 = [&](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= file.size()) std::memcpy(&v, file.data() + at, 4);
    return v;
  };
  uint32_t pe = load32(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
  uint16_t magic = 0;
  // 4 signature bytes, 20 bytes of file header and the 2-byte magic have to fit.
  if (pe + 26 > file.size()) return signatures;
  std::memcpy(&magic, file.data() + pe + 24, 2);
  // Directory entries are 8 bytes and the array starts at 96 in a PE32 optional header, 112 in
  // PE32+. With index 4 the entry is at pe + 152 or pe + 168.
  size_t dir = pe + 24 +
               (magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC ? offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory)
                                                           : offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory)) +
               8 * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
  // Unlike other directories, this one holds a file offset and not a virtual address. If both
  // values are 0 the loop does not run.
  uint64_t at = load32(dir), end = at + load32(dir + 4);
  while (at + 8 <= end && end <= file.size()) {
    uint32_t length = load32(at);
    uint16_t type = 0;
    std::memcpy(&type, file.data() + at + 6, 2);
    // A length of 8 or less leaves no data after the header, and 0 would keep the loop in place.
    if (length <= 8 || at + length > end) break;
    if (type == WIN_CERT_TYPE_PKCS_SIGNED_DATA)
      signatures.emplace_back(file.begin() + at + 8, file.begin() + at + length);
    // Entries start on 8-byte boundaries: a length of 1501 advances by 1504.
    at += (length + 7) & ~7u;
  }
  return signatures;
}

std::string PesignHash(const fs::path &file) {
  CommandResult r = RunCommand("pesign -h -i '" + file.string() + "'");
  const std::string prefix = "hash: ";
  size_t at = r.out.find(prefix);
  // The text cannot equal a hex digest, so a comparison fails and shows the reason.
  if (r.status != 0 || at == std::string::npos) return "pesign failed: " + r.err;
  std::string hex = r.out.substr(at + prefix.size());
  return hex.substr(0, hex.find_first_of("\r\n"));
}

fs::path SignedBinary(const std::string &name) { return fs::path(ZYN_BINARY_DIR) / "signed-binaries" / name; }

std::string Hex(const uint8_t *bytes, size_t size) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(Digits[bytes[i] >> 4]);
    text.push_back(Digits[bytes[i] & 0xF]);
  }
  return text;
}

// The reset comes first because it would clear the pointers set after it. pool_ has to be declared
// before service_, which is built from its table.
ImageAuthHarness::ImageAuthHarness() : service_(pool_.Table()) {
  imageauth::ResetDriverState();
  imageauth::State().Services.BootServices = pool_.Table();
  imageauth::State().SignatureService = service_.Protocol();
}

// The driver never frees what it keeps for its life (the handler table): the
// pool goes away with the harness, as memory does with a simulated boot.
ImageAuthHarness::~ImageAuthHarness() { imageauth::ResetDriverState(); }

void ImageAuthHarness::SetImage(Bytes image) {
  // Kept in a member because the driver is given the address of these bytes.
  image_ = std::move(image);
  imageauth::SetImageUnderVerification(image_.data(), image_.size());
}

std::string ImageAuthHarness::DigestHex() const {
  const imageauth::DigestRecord &d = imageauth::State().CurrentDigest;
  return Hex(d.Digest, d.Size);
}

size_t ImageAuthHarness::LivePool() const { return pool_.Live(); }

EFI_STATUS Verify(sim::SignatureService &service, const Bytes &signedData, const Bytes &trusted, UINT8 operation,
                  void **data, UINTN *dataSize) {
  EFI_STATUS status = service.Protocol()->VerifySignedData(service.Protocol(), signedData.data(), signedData.size(),
                                                           trusted.empty() ? nullptr : trusted.data(), trusted.size(),
                                                           data, dataSize, operation, SIGNED_DATA_FLAGS_VERIFY);
  // Releases the parse even when the operation failed. The status is saved first, and null result
  // pointers leave the caller's data and size alone.
  service.Protocol()->VerifySignedData(service.Protocol(), signedData.data(), signedData.size(), nullptr, 0, nullptr,
                                       nullptr, SIGNED_DATA_OP_RELEASE, SIGNED_DATA_FLAGS_NONE);
  return status;
}

std::vector<Bytes> CertificateListItems(const void *buffer, UINTN size) {
  std::vector<Bytes> certs;
  auto *bytes = static_cast<const uint8_t *>(buffer);
  if (buffer == nullptr || size < 1) return certs;
  // The first byte is the count and the items follow it directly. An item that would reach past
  // size ends the loop, even if the count promises more.
  for (size_t i = 0; i < bytes[0] && 1 + (i + 1) * sizeof(SIGNATURE_SERVICE_CERT_ITEM) <= size; ++i) {
    SIGNATURE_SERVICE_CERT_ITEM item;
    // Items start at offset 1 and so may be misaligned; they are copied out and not read in place.
    std::memcpy(&item, bytes + 1 + i * sizeof(item), sizeof(item));
    auto *cert = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(item.CertAddress));
    certs.emplace_back(cert, cert + item.CertSize);
  }
  return certs;
}

}  // namespace authtest
