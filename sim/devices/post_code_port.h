// The POST code port at I/O port 0x80: every board decodes it, and firmware
// writes a byte there to say where it is. Each write goes into the platform
// trace ("PostCode") with the code written; reads float high, as on a bus
// that only latches writes.
//
//   sim::devices::PostCodePort port;      // claims port 0x80
//   port.Codes()
#pragma once

#include <cstdint>
#include <vector>

namespace sim::devices {

class PostCodePort {
 public:
  static constexpr uint16_t Port = 0x80;

  PostCodePort();
  ~PostCodePort();
  PostCodePort(const PostCodePort &) = delete;
  PostCodePort &operator=(const PostCodePort &) = delete;

  // The codes written, in order, since the port was made.
  const std::vector<uint8_t> &Codes() const { return codes_; }
  bool Claimed() const { return claim_ != 0; }

 private:
  std::vector<uint8_t> codes_;
  int claim_ = 0;
};

}  // namespace sim::devices
