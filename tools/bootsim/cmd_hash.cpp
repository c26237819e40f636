// bootsim hash [--alg sha1|sha256|sha384|sha512] FILE
// Prints the Authenticode digest of a PE file as imageauth computes it.
// Exit status: 0 digest printed; 1 the image is refused or cannot be hashed;
// 2 usage error or unreadable file.
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "command.h"
#include "sim/host_io/file_reader.h"
#include "sim/machine/machine.h"
#include "tools/imageauth_harness/image_digest.h"

namespace {

struct HashOptions {
  std::string algorithm = "sha256";
  std::string file;
};

const std::map<std::string, unsigned> &AlgorithmIndices() {
  static const std::map<std::string, unsigned> indices{{"sha1", 0}, {"sha256", 1}, {"sha384", 2}, {"sha512", 3}};
  return indices;
}

int RunHash(const HashOptions &options) {
  std::string error;
  auto file = sim::host_io::HostFile::Open(options.file, sim::host_io::kImageFile, &error);
  std::span<const uint8_t> bytes = file ? file->View(&error) : std::span<const uint8_t>();
  if (!error.empty()) {
    std::cerr << "bootsim hash: " << error << "\n";
    return bootsim::UsageExitStatus;
  }
  // The driver's buffers come from a simulated machine's pool, which is
  // filled with garbage as firmware pool is.
  sim::machine::Machine machine;
  imageauth_harness::ImageDigest result = imageauth_harness::ComputeImageDigest(
      bytes, AlgorithmIndices().at(options.algorithm), machine.Platform().BootServices());
  if (!result.hashed) {
    std::cerr << "bootsim hash: " << options.file << ": " << result.reason << "\n";
    return 1;
  }
  std::cout << imageauth_harness::HexString(result.digest) << "\n";
  return 0;
}

const bootsim::CommandRegistration registration{
    "hash", "Print the Authenticode digest of a PE file (lower-case hexadecimal)", [](CLI::App &command) {
      auto options = std::make_shared<HashOptions>();
      std::vector<std::string> names;
      for (const auto &[name, index] : AlgorithmIndices()) names.push_back(name);
      command.add_option("--alg", options->algorithm, "Digest algorithm")
          ->check(CLI::IsMember(names))
          ->capture_default_str();
      command.add_option("FILE", options->file, "PE file")->required();
      return [options] { return RunHash(*options); };
    }};

}  // namespace
