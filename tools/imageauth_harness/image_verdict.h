// imageauth's verdict on one image, as a boot would reach it: the driver and
// a signature service run on a simulated platform whose Secure Boot
// databases are the given bytes as they are, verification is armed as the
// boot flow arms it (early BDS signal, End of DXE, ready-to-lock) and the
// image is loaded from a device of the chosen origin. `bootsim verify` and
// `bootsim audit` use it, so their verdicts are the driver's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/platform.h"
#include "uefi/status.h"

namespace imageauth_harness {

enum class ImageOrigin { Fixed, Removable, OptionRom, Firmware };

struct VerifyRequest {
  std::span<const uint8_t> image;
  std::map<std::u16string, std::vector<uint8_t>> databases;  // u"db", u"dbx", u"dbt"
  bool secureBoot = true;
  bool auditMode = false;
  ImageOrigin origin = ImageOrigin::Fixed;
  bool firmwareCrypto = false;  // the freestanding signature service instead of OpenSSL's
};

struct VerifyResult {
  bool allowed = false;
  std::optional<EFI_STATUS> security;  // the Security2 answer; none when it was not asked
  std::string endedEarly;              // the boot's end when it did not return as planned
};

// Runs the load; `inspect`, when given, sees the platform after it (its
// configuration tables hold the execution records and the db authority).
VerifyResult VerifyImage(const VerifyRequest &request, const std::function<void(sim::Platform &)> &inspect = nullptr);

}  // namespace imageauth_harness
