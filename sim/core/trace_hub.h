// The trace hub's software trace channels: firmware writes MIPI SyS-T
// messages into a channel's MMIO window, which this model decodes into
// records (header, origin GUID, text) and passes to the debug channels.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

class DebugChannels;

struct SysTMessage {
  unsigned master;
  unsigned channel;
  uint32_t header;
  std::optional<EFI_GUID> origin;
  std::string text;          // the payload (as text, for string messages)
  std::vector<uint8_t> raw;  // every data byte after the header, in order
};

class TraceHub {
 public:
  // Software trace channel windows: 64 bytes per channel, 128 channels per
  // master, from kSoftwareBase; masters [kFirstMaster, kFirstMaster + count).
  static constexpr uint64_t kSoftwareBase = 0xFE1E0000;
  static constexpr unsigned kChannelsPerMaster = 128;
  static constexpr unsigned kWindowSize = 64;
  static constexpr unsigned kFirstMaster = 64;
  static constexpr unsigned kMasterCount = 64;

  explicit TraceHub(DebugChannels &debug);
  ~TraceHub();
  TraceHub(const TraceHub &) = delete;
  TraceHub &operator=(const TraceHub &) = delete;

  const std::vector<SysTMessage> &Messages() const { return messages_; }
  static constexpr uint64_t ChannelAddress(unsigned master, unsigned channel) {
    return kSoftwareBase + (static_cast<uint64_t>(master) * kChannelsPerMaster + channel) * kWindowSize;
  }

 private:
  struct Pending {
    bool open = false;
    uint32_t header = 0;
    std::vector<uint8_t> data;
  };
  void Write(uint64_t address, unsigned width, uint64_t value);
  void Finish(unsigned master, unsigned channel, Pending &p);

  DebugChannels &debug_;
  std::map<uint64_t, Pending> pending_;  // by channel window address
  std::vector<SysTMessage> messages_;
  int claim_ = 0;
};

}  // namespace sim
