/*
 * Holds a one-byte port claim for the object's lifetime; each write is kept in codes_ even when no
 * platform exists to trace it.
 */
#include "sim/devices/post_code_port.h"

#include <fmt/format.h>

#include "hw/host/registry.h"
#include "sim/platform.h"

namespace sim::devices {

PostCodePort::PostCodePort() {
  hw::host::DeviceHandlers handlers;
  // All ones for the access width: 1 gives 0xFF, 2 gives 0xFFFF. Width 8 has its own case because
  // shifting by 64 is undefined.
  handlers.read = [](uint64_t, unsigned width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (width * 8)) - 1; };
  // A wider write still latches only the low byte: the display shows one code.
  handlers.write = [this](uint64_t, unsigned, uint64_t value) {
    const auto code = static_cast<uint8_t>(value);
    codes_.push_back(code);
    if (Platform *p = Platform::CurrentOrNull()) p->Record("PostCode", fmt::format("0x{:02X}", code), EFI_SUCCESS);
  };
  claim_ = hw::host::Registry::Instance().ClaimIo(Port, 1, std::move(handlers), "post-code-port");
}

PostCodePort::~PostCodePort() {
  if (claim_ != 0) hw::host::Registry::Instance().Release(claim_);
}

}  // namespace sim::devices
