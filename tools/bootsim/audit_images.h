// The PE images `bootsim audit` looks at: found in a directory tree (links
// followed, each directory once, so a link cannot loop the walk) or in a disk
// image through the simulator's storage code (GPT, MBR, a bare FAT volume,
// the EFI images of an El Torito catalog), and the signatures each carries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bootsim::audit {

// Called for every file that starts with MZ and whose e_lfanew points at a
// PE signature. `where` names the file: its host path, or "<volume>:\path"
// on a disk image.
using ImageVisitor = std::function<void(const std::string &where, std::span<const uint8_t> bytes)>;
// Called for every file looked at, for a progress line.
using FileCounter = std::function<void(uint64_t filesSeen)>;

struct ScanResult {
  bool ok = true;
  std::string error;               // why the target could not be read at all
  std::vector<std::string> notes;  // what was skipped and why
};

ScanResult ScanForImages(const std::string &target, const ImageVisitor &visit, const FileCounter &counted);

// True when the bytes start a PE image: MZ, and e_lfanew inside the file
// pointing at "PE\0\0".
bool IsPeImage(std::span<const uint8_t> bytes);

struct ImageSignature {
  std::string signer;     // the signer certificate's subject
  std::string issuer;     // its issuer
  std::string digest;     // "sha256", the image digest algorithm
  std::string timestamp;  // the RFC 3161 time, unverified; "" without one
  std::string problem;    // why the entry could not be read as a signature
};

// The WIN_CERTIFICATE entries of the certificate table, in order.
std::vector<ImageSignature> ImageSignatures(std::span<const uint8_t> image);

}  // namespace bootsim::audit
