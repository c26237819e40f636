/*
 * Claims the MMIO range of the software trace channels and turns the writes into decoded messages.
 * Write gathers the bytes of one message per channel window in pending_; Finish decodes them,
 * hands well-formed strings to the debug channels, adds an entry to the current platform's trace
 * if there is one, and stores the result in messages_. Decode changes no state, so OpenMessages
 * can run it over messages still being gathered.
 */
#include "sim/core/trace_hub.h"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "hw/host/registry.h"
#include "sim/core/debug_channels.h"
#include "sim/platform.h"

namespace sim {

namespace {

// Reads the optional fields in the order the header announces them:
// origin GUID, location, length, time stamp, payload, checksum.
class FieldReader {
 public:
  explicit FieldReader(const std::vector<uint8_t> &data) : data_(data) {}
  size_t Left() const { return data_.size() - at_; }
  size_t At() const { return at_; }
  bool Take(void *out, size_t size) {
    if (Left() < size) return false;
    std::memcpy(out, data_.data() + at_, size);
    at_ += size;
    return true;
  }

 private:
  const std::vector<uint8_t> &data_;
  size_t at_ = 0;
};

}  // namespace

TraceHub::TraceHub(DebugChannels &debug) : debug_(debug) {
  hw::host::DeviceHandlers handlers;
  handlers.read = [](uint64_t, unsigned) -> uint64_t { return 0; };
  // The handler keeps this, so the claim must not outlive the object; the destructor releases it.
  handlers.write = [this](uint64_t address, unsigned width, uint64_t value) { Write(address, width, value); };
  claim_ = hw::host::Registry::Instance().ClaimMmio(ChannelAddress(kFirstMaster, 0),
                                                    uint64_t(kMasterCount) * kChannelsPerMaster * kWindowSize, handlers,
                                                    "trace hub software channels");
}

TraceHub::~TraceHub() {
  if (claim_) hw::host::Registry::Instance().Release(claim_);
}

void TraceHub::Write(uint64_t address, unsigned width, uint64_t value) {
  // Clearing the low bits finds the window only while kWindowSize is a power of two and windows
  // start at multiples of it. With 0x100-byte windows, 0x1234 would give window 0x1200 and offset
  // 0x34.
  const uint64_t window = address & ~uint64_t(kWindowSize - 1);
  const uint64_t offset = address - window;
  Pending &p = pending_[window];
  // Read before Finish can add an entry: when a header cuts off an open message, the new message's
  // openedAt is the index at which the old one's entry lands.
  const size_t traceAt = Platform::CurrentOrNull() ? Platform::CurrentOrNull()->Trace().size() : 0;
  if (offset == TraceHubTimeStampedRegister) {
    if (p.open) Finish(window, p, false);
    p = Pending{true, false, static_cast<uint32_t>(value), {}, traceAt};
  } else if (offset == TraceHubDataRegister) {
    if (!p.open) p = Pending{true, true, 0, {}, traceAt};
    // Bytes go in low byte first: a 4-byte write of 0x44332211 appends 11 22 33 44.
    for (unsigned i = 0; i < width; ++i) p.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  } else if (offset == TraceHubFlagRegister && p.open) {
    Finish(window, p, true);
  }
}

SysTMessage TraceHub::Decode(uint64_t window, const Pending &p, bool closed) {
  // Windows are numbered through from the base, master by master. With 128 channels to a master,
  // index 8197 would be master 64, channel 5.
  const uint64_t index = (window - kSoftwareBase) / kWindowSize;
  SysTMessage m;
  m.master = static_cast<unsigned>(index / kChannelsPerMaster);
  m.channel = static_cast<unsigned>(index % kChannelsPerMaster);
  m.header = p.header;
  m.type = p.header & SysTTypeMask;
  m.subType = p.header >> SysTSubTypeShift & SysTSubTypeMask;
  m.severity = p.header >> SysTSeverityShift & SysTSeverityMask;
  m.module = p.header >> SysTModuleShift & SysTModuleMask;
  m.unit = p.header >> SysTUnitShift & SysTUnitMask;
  m.raw = p.data;
  m.closed = closed;
  m.openedAt = p.openedAt;
  // The first problem stays as the reason, and once one is set the optional fields below are left
  // unread.
  auto fail = [&](std::string why) {
    if (m.problem.empty()) m.problem = std::move(why);
  };
  if (p.headerless) {
    fail(fmt::format("malformed: {} data bytes before any header", p.data.size()));
    return m;
  }
  FieldReader r(p.data);
  // Each optional field the header announces, while the message still reads.
  auto field = [&](uint32_t flag, auto &into, const char *what) {
    if (!m.problem.empty() || !(p.header & flag)) return;
    std::remove_reference_t<decltype(*into)> value{};
    if (r.Take(&value, sizeof(value)))
      into = value;
    else
      fail(fmt::format("truncated: the {} is cut short", what));
  };
  field(SysTHasGuid, m.origin, "origin GUID");
  // A location record's form is not ours to guess; the message cannot be
  // read past it.
  if (m.problem.empty() && (p.header & SysTHasLocation)) fail("malformed: a location record this decoder cannot read");
  field(SysTHasLength, m.length, "payload length");
  field(SysTHasTimestamp, m.timestamp, "time stamp");
  const size_t checksum = (p.header & SysTHasChecksum) ? 4 : 0;
  size_t payload = 0;
  if (m.problem.empty() && m.length) {
    // With 10 bytes declared and 8 left, payload is 8 and the message counts as truncated. With 14
    // left and a checksum, 4 remain after the payload, which fits.
    payload = std::min<size_t>(*m.length, r.Left());
    const size_t after = r.Left() - payload;
    if (payload < *m.length)
      fail(fmt::format("truncated: {} of {} payload bytes", payload, *m.length));
    else if (after < checksum)
      fail("truncated: the checksum is cut short");
    else if (after > checksum)
      fail(fmt::format("malformed: {} bytes after the {}-byte payload", after - checksum, *m.length));
  } else if (m.problem.empty()) {
    if (r.Left() < checksum)
      fail("truncated: the checksum is cut short");
    else
      payload = r.Left() - checksum;
  }
  if (m.type == SysTTypeString) {
    // Text is kept for a faulty message too, as far as its payload goes; if a header field failed,
    // payload is still 0 and the text is empty.
    m.text.assign(reinterpret_cast<const char *>(p.data.data() + r.At()), payload);
    while (!m.text.empty() && m.text.back() == '\0') m.text.pop_back();
  }
  if (!closed) fail("truncated: the channel did not close the message");
  return m;
}

void TraceHub::Finish(uint64_t window, Pending &p, bool closed) {
  SysTMessage m = Decode(window, p, closed);
  if (m.type == SysTTypeString && m.problem.empty()) debug_.AddText("trace-hub", m.text);
  if (Platform *platform = Platform::CurrentOrNull())
    platform->Record("TraceHub",
                     fmt::format("master {} channel {}: {} bytes{}", m.master, m.channel, m.raw.size(),
                                 m.problem.empty() ? std::string() : ", " + m.problem),
                     m.problem.empty() ? EFI_SUCCESS : EFI_PROTOCOL_ERROR);
  messages_.push_back(std::move(m));
  p = Pending{};
}

std::vector<SysTMessage> TraceHub::OpenMessages() const {
  std::vector<SysTMessage> out;
  // The map is ordered by window address, so messages come out in that order, not in the order
  // they opened.
  for (const auto &[window, p] : pending_)
    if (p.open) out.push_back(Decode(window, p, false));
  return out;
}

}  // namespace sim
