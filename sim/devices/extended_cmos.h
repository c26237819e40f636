// The chipset's extended (upper) CMOS bank: an index written to I/O port
// 0x72 selects one of 128 battery-backed bytes, read and written at port
// 0x73. Index bit 7 is not decoded, as on the chipset. The bytes hold across
// resets of the simulated machine; every data access goes into the platform
// trace ("ExtendedCmos").
//
//   sim::ExtendedCmos cmos;          // claims ports 0x72 and 0x73
//   cmos.Set(3, 1);                  // debug output wanted
//   cmos.Byte(3), cmos.Reads()
#pragma once

#include <array>
#include <cstdint>

namespace sim {

class ExtendedCmos {
 public:
  static constexpr uint16_t IndexPort = 0x72;
  static constexpr unsigned Size = 128;

  ExtendedCmos();
  ~ExtendedCmos();
  ExtendedCmos(const ExtendedCmos &) = delete;
  ExtendedCmos &operator=(const ExtendedCmos &) = delete;

  void Set(unsigned index, uint8_t value) { bytes_.at(index) = value; }
  uint8_t Byte(unsigned index) const { return bytes_.at(index); }
  unsigned Reads() const { return reads_; }
  bool Claimed() const { return claim_ != 0; }

 private:
  uint64_t Read(uint64_t port, unsigned width);
  void Written(uint64_t port, unsigned width, uint64_t value);

  std::array<uint8_t, Size> bytes_{};
  uint8_t index_ = 0;
  unsigned reads_ = 0;
  int claim_ = 0;
};

}  // namespace sim
