// The BIOS Guard update validation service in system management mode,
// behind BiosGuardValidateHandlerGuid: command 1 takes one chunk of the
// image (at most 0x10000 bytes from the message's own data area, each chunk
// starting where the previous one ended); command 0 checks that the chunks
// add up to the whole image, that they are the bytes of the image the
// message names, and that every block carries the keyed digest of
// sim/image/bios_guard_package.h made with the test key. The answer is the
// message's status field (0 or an EFI_STATUS); a forced status answers
// every message instead.
//
//   sim::components::BiosGuardValidationService validation(platform);
//   communication.AddHandler(BiosGuardValidateHandlerGuid, validation.Handler());
//   validation.ForceStatus(EFI_SECURITY_VIOLATION);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/components/smm_communication.h"

namespace sim {
class Platform;
}

namespace sim::components {

class BiosGuardValidationService {
 public:
  explicit BiosGuardValidationService(Platform &platform, std::string key = {});
  SmmCommunicationModel::Handler Handler();
  void ForceStatus(std::optional<uint64_t> status) { forced_ = status; }

  struct Message {
    uint64_t command, offset, length;
    uint64_t status;  // as answered
  };
  const std::vector<Message> &Messages() const { return messages_; }
  // Whole images checked, and how many of them passed.
  unsigned Validations() const { return validations_; }
  unsigned Passed() const { return passed_; }

 private:
  uint64_t Take(void *buffer, UINTN size);
  uint64_t Chunk(uint64_t address, uint64_t offset, uint64_t length, const uint8_t *dataArea);
  uint64_t Validate(uint64_t address, uint64_t size);

  Platform &platform_;
  std::string key_;
  std::optional<uint64_t> forced_;
  std::vector<uint8_t> collected_;
  bool broken_ = false;  // a chunk out of order: nothing validates until the next image
  std::vector<Message> messages_;
  unsigned validations_ = 0, passed_ = 0;
};

}  // namespace sim::components
