/*
 * Publishes one policy record at every boot; it is set up once, so a caller's changes carry into
 * the next boot.
 */
#include "sim/components/usb_policy_protocol.h"

#include "sim/platform.h"
#include "zynboot/platform_data.h"

namespace sim::components {

UsbPolicyProtocol::UsbPolicyProtocol(Platform &platform, uint8_t mode) {
  record_[UsbPolicyModeOffset] = mode;
  interface_.Record = record_.data();
  platform.OnEveryBoot([this](Platform &p) { p.AddHandle({{UsbPolicyProtocolGuid, &interface_}}); });
}

}  // namespace sim::components
