/*
 * Stores the values written to port 0x80 and the text handed in by other models, holding the port
 * claim from construction to destruction because the handlers capture this object.
 */
#include "sim/core/debug_channels.h"

#include <fmt/format.h>

#include "hw/host/registry.h"
#include "sim/platform.h"

namespace sim {

namespace {
constexpr uint16_t kPostCodePort = 0x80;
}

DebugChannels::DebugChannels() {
  hw::host::DeviceHandlers handlers;
  // A read returns the latest code, or 0xFF before the first write.
  handlers.read = [this](uint64_t, unsigned) -> uint64_t { return postCodes_.empty() ? 0xFF : postCodes_.back(); };
  handlers.write = [this](uint64_t, unsigned, uint64_t value) {
    // Wider writes keep their low byte: 0x1234 is stored as 0x34.
    const auto code = static_cast<uint8_t>(value);
    postCodes_.push_back(code);
    // In the trace too, so a POST code shows where it fell among the calls.
    if (Platform *p = Platform::CurrentOrNull()) p->Record("PostCode", fmt::format("0x{:02X}", code), EFI_SUCCESS);
  };
  port80Claim_ = hw::host::Registry::Instance().ClaimIo(kPostCodePort, 1, handlers, "post-code port");
}

DebugChannels::~DebugChannels() {
  // Zero stands for no claim, so there is nothing to release.
  if (port80Claim_) hw::host::Registry::Instance().Release(port80Claim_);
}

void DebugChannels::AddText(std::string channel, std::string text) {
  text_.push_back({std::move(channel), std::move(text)});
}

std::string DebugChannels::TextOf(const std::string &channel) const {
  std::string out;
  for (auto &t : text_)
    if (t.channel == channel) out += t.text;
  return out;
}

}  // namespace sim
