// The chipset scratch byte at 0xFE1000E8 that earlier firmware sets to say
// where debug output may go (bit 0: enabled; bits 2:1: the route, 2 or 3 for
// the trace hub). Read-only to the boot driver: a write is recorded as a
// misuse and changes nothing. Reads go into the platform trace
// ("DebugScratch").
//
//   sim::DebugScratch scratch(0x05);   // claims the byte
//   scratch.Reads()
#pragma once

#include <cstdint>

namespace sim {

class DebugScratch {
 public:
  static constexpr uint64_t Address = 0xFE1000E8;

  explicit DebugScratch(uint8_t value = 0);
  ~DebugScratch();
  DebugScratch(const DebugScratch &) = delete;
  DebugScratch &operator=(const DebugScratch &) = delete;

  uint8_t Value() const { return value_; }
  void SetValue(uint8_t value) { value_ = value; }
  unsigned Reads() const { return reads_; }

 private:
  uint8_t value_;
  unsigned reads_ = 0;
  int claim_ = 0;
};

}  // namespace sim
