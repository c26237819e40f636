// Debug output the firmware produces outside the status code protocol:
// POST codes on I/O port 0x80 (claimed on the hardware seam; each also goes
// into the platform trace as "PostCode") and text lines from a debug print
// channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class DebugChannels {
 public:
  DebugChannels();
  ~DebugChannels();
  DebugChannels(const DebugChannels &) = delete;
  DebugChannels &operator=(const DebugChannels &) = delete;

  const std::vector<uint8_t> &PostCodes() const { return postCodes_; }
  // A text channel (e.g. a serial debug port model or a trace hub model)
  // hands completed output here.
  void AddText(std::string channel, std::string text);
  struct TextRecord {
    std::string channel;
    std::string text;
  };
  const std::vector<TextRecord> &Text() const { return text_; }
  // All text of one channel, concatenated.
  std::string TextOf(const std::string &channel) const;

 private:
  std::vector<uint8_t> postCodes_;
  std::vector<TextRecord> text_;
  int port80Claim_ = 0;
};

}  // namespace sim
