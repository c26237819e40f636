// The trace hub's software trace channels: firmware writes MIPI SyS-T
// messages into a channel's MMIO window (a time-stamped D32 opens one, data
// writes of any width carry it, the flag register closes it), which this
// model decodes into records and passes, for string messages, to the debug
// channels. A message that does not decode as its header says (fields
// missing, a payload shorter or longer than its length, data before any
// header, no close before the next header) is kept with the reason, so a
// reader shows it as malformed or truncated instead of as text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "zynboot/trace_hub.h"

namespace sim {

class DebugChannels;

struct SysTMessage {
  unsigned master = 0;
  unsigned channel = 0;
  uint32_t header = 0;
  // Header fields.
  unsigned type = 0;
  unsigned subType = 0;
  unsigned severity = 0;
  unsigned module = 0;
  unsigned unit = 0;
  std::optional<EFI_GUID> origin;
  std::optional<uint16_t> length;     // the payload length the message declares
  std::optional<uint64_t> timestamp;  // when the header says one follows
  std::string text;                   // the payload as text, for string messages
  std::vector<uint8_t> raw;           // every data byte after the header, in order
  bool closed = true;                 // false: the channel never closed it
  // Empty for a well-formed message; otherwise what is wrong with it.
  std::string problem;
  bool Truncated() const { return problem.starts_with("truncated"); }
  // The platform trace's length when the message opened (its "TraceHub"
  // entry is made when it closes).
  size_t openedAt = 0;
};

class TraceHub {
 public:
  // Masters [kFirstMaster, kFirstMaster + kMasterCount) are software masters.
  static constexpr uint64_t kSoftwareBase = TraceHubSoftwareBase;
  static constexpr unsigned kChannelsPerMaster = TraceHubChannelsPerMaster;
  static constexpr unsigned kWindowSize = TraceHubWindowSize;
  static constexpr unsigned kFirstMaster = 64;
  static constexpr unsigned kMasterCount = 64;

  explicit TraceHub(DebugChannels &debug);
  ~TraceHub();
  TraceHub(const TraceHub &) = delete;
  TraceHub &operator=(const TraceHub &) = delete;

  // Closed messages, in the order they closed.
  const std::vector<SysTMessage> &Messages() const { return messages_; }
  // Messages still open on their channel, decoded as they stand (each
  // marked truncated); the channels are not changed.
  std::vector<SysTMessage> OpenMessages() const;
  static constexpr uint64_t ChannelAddress(unsigned master, unsigned channel) {
    return TraceHubChannelAddress(master, channel);
  }

 private:
  struct Pending {
    bool open = false;
    bool headerless = false;
    uint32_t header = 0;
    std::vector<uint8_t> data;
    size_t openedAt = 0;
  };
  void Write(uint64_t address, unsigned width, uint64_t value);
  void Finish(uint64_t window, Pending &p, bool closed);
  static SysTMessage Decode(uint64_t window, const Pending &p, bool closed);

  DebugChannels &debug_;
  std::map<uint64_t, Pending> pending_;  // by channel window address
  std::vector<SysTMessage> messages_;
  int claim_ = 0;
};

}  // namespace sim
