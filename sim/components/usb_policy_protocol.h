// The platform's USB policy protocol: its one member points to the policy
// record other firmware keeps. The boot driver reads the record's mode byte
// (whether legacy USB boot devices are kept) and the fast-boot path switches
// another byte of it; this model holds a 64-byte record, all zero but the
// mode byte, and lets tests read what a caller left in it.
//
//   sim::components::UsbPolicyProtocol policy(p, 1);   // installed at every boot
//   policy.Record()[47]
#pragma once

#include <array>
#include <cstdint>

#include "uefi/uefi.h"

namespace sim {
class Platform;
}

namespace sim::components {

class UsbPolicyProtocol {
 public:
  UsbPolicyProtocol(Platform &platform, uint8_t mode);
  UsbPolicyProtocol(const UsbPolicyProtocol &) = delete;
  UsbPolicyProtocol &operator=(const UsbPolicyProtocol &) = delete;

  std::array<uint8_t, 64> &Record() { return record_; }

 private:
  struct Interface {
    UINT8 *Record;
  };
  std::array<uint8_t, 64> record_{};
  Interface interface_{};
};

}  // namespace sim::components
