#include "sim/core/trace_hub.h"

#include <cstring>

#include "hw/host/registry.h"
#include "sim/core/debug_channels.h"

namespace sim {

namespace {
// Register offsets within a channel window.
constexpr uint64_t kData = 0x00;        // D8/D16/D32/D64 by access width
constexpr uint64_t kDataMarked = 0x10;  // D32 with time stamp: starts a message
constexpr uint64_t kFlag = 0x30;        // ends the message
// SyS-T header bits this decoder needs.
constexpr uint32_t kHeaderHasGuid = 1u << 23;
constexpr uint32_t kHeaderHasLength = 1u << 9;
constexpr uint32_t kTypeMask = 0xF;
constexpr uint32_t kTypeString = 2;
}  // namespace

TraceHub::TraceHub(DebugChannels &debug) : debug_(debug) {
  hw::host::DeviceHandlers handlers;
  handlers.read = [](uint64_t, unsigned) -> uint64_t { return 0; };
  handlers.write = [this](uint64_t address, unsigned width, uint64_t value) { Write(address, width, value); };
  claim_ = hw::host::Registry::Instance().ClaimMmio(ChannelAddress(kFirstMaster, 0),
                                                    uint64_t(kMasterCount) * kChannelsPerMaster * kWindowSize, handlers,
                                                    "trace hub software channels");
}

TraceHub::~TraceHub() {
  if (claim_) hw::host::Registry::Instance().Release(claim_);
}

void TraceHub::Write(uint64_t address, unsigned width, uint64_t value) {
  uint64_t window = address & ~uint64_t(kWindowSize - 1);
  uint64_t offset = address - window;
  uint64_t index = (window - kSoftwareBase) / kWindowSize;
  unsigned master = static_cast<unsigned>(index / kChannelsPerMaster);
  unsigned channel = static_cast<unsigned>(index % kChannelsPerMaster);
  Pending &p = pending_[window];
  if (offset == kDataMarked) {
    // A new message; an unfinished one before it is kept as it stands.
    if (p.open) Finish(master, channel, p);
    p = Pending{true, static_cast<uint32_t>(value), {}};
  } else if (offset == kData && p.open) {
    for (unsigned i = 0; i < width; ++i) p.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  } else if (offset == kFlag && p.open) {
    Finish(master, channel, p);
  }
}

void TraceHub::Finish(unsigned master, unsigned channel, Pending &p) {
  SysTMessage m{master, channel, p.header, std::nullopt, {}, p.data};
  size_t at = 0;
  if ((p.header & kHeaderHasGuid) && p.data.size() >= 16) {
    EFI_GUID g;
    std::memcpy(&g, p.data.data(), 16);
    m.origin = g;
    at = 16;
  }
  size_t length = p.data.size() - at;
  if ((p.header & kHeaderHasLength) && p.data.size() >= at + 2) {
    length = p.data[at] | (p.data[at + 1] << 8);
    at += 2;
    if (length > p.data.size() - at) length = p.data.size() - at;  // a short message keeps what arrived
  }
  if ((p.header & kTypeMask) == kTypeString) {
    m.text.assign(reinterpret_cast<const char *>(p.data.data() + at), length);
    while (!m.text.empty() && m.text.back() == '\0') m.text.pop_back();
    debug_.AddText("trace-hub", m.text);
  }
  messages_.push_back(std::move(m));
  p = Pending{};
}

}  // namespace sim
