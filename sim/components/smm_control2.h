// EFI_SMM_CONTROL2_PROTOCOL as the chipset's SMM driver produces it: Trigger
// raises a software SMI with the command and data bytes given. Each call is
// recorded with what it was given; a foreign This is reported as a misuse.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/protocol/smm_control2.h"

namespace sim {
class Platform;
}

namespace sim::components {

class SmmControl2 {
 public:
  explicit SmmControl2(Platform &platform);
  ~SmmControl2();
  SmmControl2(const SmmControl2 &) = delete;
  SmmControl2 &operator=(const SmmControl2 &) = delete;

  void Install();
  EFI_SMM_CONTROL2_PROTOCOL *Protocol() { return &protocol_; }

  struct Trigger {
    int command = -1;  // -1: no command byte given
    int data = -1;
    bool periodic = false;
    uint64_t interval = 0;
  };
  const std::vector<Trigger> &Triggers() const { return triggers_; }

 private:
  static EFI_STATUS EFIAPI DoTrigger(EFI_SMM_CONTROL2_PROTOCOL *This, UINT8 *CommandPort, UINT8 *DataPort,
                                     BOOLEAN Periodic, UINTN ActivationInterval);
  static EFI_STATUS EFIAPI DoClear(EFI_SMM_CONTROL2_PROTOCOL *This, BOOLEAN Periodic);
  static SmmControl2 *Of(const EFI_SMM_CONTROL2_PROTOCOL *This);

  EFI_SMM_CONTROL2_PROTOCOL protocol_;  // first: This leads back to the object
  Platform &platform_;
  std::vector<Trigger> triggers_;
};

}  // namespace sim::components
