// A 32-bit chipset register decoded at an I/O port (0x1854 on this board);
// the provisioning cycle clears two of its bits before its reset. The value
// holds across resets of the simulated machine; every access is recorded,
// and every write goes into the platform trace ("ChipsetRegister").
//
//   sim::ChipsetRegister reg(0xFFFFFFFF);      // claims port 0x1854
//   reg.Value(), reg.Writes()
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class ChipsetRegister {
 public:
  static constexpr uint16_t DefaultPort = 0x1854;

  explicit ChipsetRegister(uint32_t value = 0, uint16_t port = DefaultPort);
  ~ChipsetRegister();
  ChipsetRegister(const ChipsetRegister &) = delete;
  ChipsetRegister &operator=(const ChipsetRegister &) = delete;

  uint32_t Value() const { return value_; }
  void SetValue(uint32_t value) { value_ = value; }
  struct Write {
    unsigned width;  // bytes
    uint32_t value;  // the register after the write
  };
  const std::vector<Write> &Writes() const { return writes_; }
  unsigned Reads() const { return reads_; }
  bool Claimed() const { return claim_ != 0; }

 private:
  uint64_t Read(uint64_t address, unsigned width);
  void Written(uint64_t address, unsigned width, uint64_t value);

  uint32_t value_;
  uint16_t port_;
  int claim_ = 0;
  unsigned reads_ = 0;
  std::vector<Write> writes_;
};

}  // namespace sim
