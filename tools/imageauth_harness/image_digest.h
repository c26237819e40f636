// The Authenticode digest of a file image exactly as imageauth computes it,
// for host programs that run no simulated boot (bootsim hash, benchmarks,
// fuzzing): imageauth's ValidateImageHeaders and HashImage run on the pool of
// the boot services given (the host pool of common/host without one) with the
// host signature service. It resets imageauth's driver state, so it must not
// run while a simulated boot is using the driver. It lives outside sim/ as it
// drives imageauth itself, and links imageauth_host.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"
#include "uefi/status.h"
#include "uefi/tables.h"

namespace imageauth_harness {

struct ImageDigest {
  EFI_STATUS validation = EFI_SUCCESS;  // ValidateImageHeaders
  uint32_t errorCode = 0;               // its ImageFacts error code
  bool hashed = false;                  // HashImage succeeded
  std::vector<uint8_t> digest;
  // Why no digest was produced; empty on success.
  std::string reason;
};

// AlgorithmIndex: 0 SHA-1, 1 SHA-256, 2 SHA-384, 3 SHA-512.
ImageDigest ComputeImageDigest(std::span<const uint8_t> file, unsigned algorithmIndex,
                               EFI_BOOT_SERVICES *bootServices = nullptr);

// Leaves imageauth ready to hash File with HashImage (the same private pool
// table and signature service), for callers that time or fuzz the driver's
// own calls. File must outlive the use.
void PrepareImageHashing(std::span<const uint8_t> file, EFI_BOOT_SERVICES *bootServices = nullptr);

// Lower-case hexadecimal.
std::string HexString(std::span<const uint8_t> bytes);

}  // namespace imageauth_harness
