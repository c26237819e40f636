// A serial NOR flash chip as the SPI controller drives it: JEDEC ID, reads,
// page programs that AND into the array and wrap within their 256-byte page,
// 4 KB and 64 KB erases of the aligned block, write enable and
// write-in-progress, status-register block protection that really refuses
// writes, the SST 26 power-on lock released only by the global unlock
// (0x98), and an SFDP space (JESD216) served per read.
//
//   sim::devices::SpiFlashChip chip({.jedecId = 0x1840EF, .size = 16 << 20,
//                                    .sfdp = sim::devices::BuildSfdp({})});
//   chip.WriteEnable(); chip.Program(0x1000, data, 64);
//   while (chip.ReadStatus() & 1) {}
//
// Faults on demand: a block that never erases, bits that stick, 64 KB erases
// the part does not carry out.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace sim::devices {

inline constexpr uint8_t kStatusBusy = 0x01;
inline constexpr uint8_t kStatusWriteEnabled = 0x02;
inline constexpr uint8_t kStatusBlockProtect = 0x1C;  // BP2..BP0
inline constexpr uint8_t kStatusBottom = 0x20;        // protect from the bottom

struct FlashChipSpec {
  uint32_t jedecId = 0x1840EF;  // manufacturer in bits 7:0, type 15:8, capacity 23:16
  uint32_t size = 16u << 20;
  std::vector<uint8_t> sfdp{};  // empty: the part has no SFDP space
  uint8_t statusAtPowerOn = 0;
  bool sst26 = false;             // every block locked at power-on until 0x98
  unsigned programBusyReads = 1;  // status reads a program keeps WIP set for
  unsigned eraseBusyReads = 3;
};

struct ChipCounters {
  unsigned jedecReads = 0, sfdpReads = 0, programs = 0, refusedPrograms = 0;
  unsigned erases4k = 0, erases64k = 0, refusedErases = 0;
  unsigned statusWrites = 0, refusedStatusWrites = 0, globalUnlocks = 0;
  unsigned ignoredWhileBusy = 0;
};

// What the JESD216 basic flash parameter table of a part says.
struct SfdpSpec {
  uint32_t sizeBytes = 16u << 20;
  bool quadFastRead = true;  // 1-1-4 and 1-4-4 reads (bits 21 and 22 of dword 1)
  uint8_t sfdpMajor = 1;
  uint8_t parameterMajor = 1;
  uint32_t tablePointer = 0x30;
  uint8_t eraseOpcode4k = 0x20;
};
std::vector<uint8_t> BuildSfdp(const SfdpSpec &spec);

class SpiFlashChip {
 public:
  explicit SpiFlashChip(FlashChipSpec spec);

  // ---- commands
  uint32_t ReadJedecId();
  // Reads while a program or erase runs return 0xFF: the part does not answer.
  void Read(uint32_t address, uint8_t *out, uint32_t count);
  void ReadSfdp(uint32_t address, uint8_t *out, uint32_t count);
  void WriteEnable();
  // Return whether the part accepted the command (it refuses silently).
  bool Program(uint32_t address, const uint8_t *data, uint32_t count);
  bool Erase(uint32_t address, uint32_t blockSize);
  uint8_t ReadStatus();
  bool WriteStatus(uint8_t value);
  // An opcode without address or data (0x98: global block-protection unlock).
  void Opcode(uint8_t opcode);

  // ---- host view
  uint32_t Size() const { return static_cast<uint32_t>(array_.size()); }
  uint32_t JedecId() const { return spec_.jedecId; }
  std::vector<uint8_t> &Array() { return array_; }
  const std::vector<uint8_t> &Array() const { return array_; }
  uint8_t Status() const { return status_; }
  // The byte the array holds now, stuck bits included, whatever the part is doing.
  uint8_t Peek(uint32_t address) const { return Cell(address % Size()); }
  bool Busy() const { return busyReads_ != 0; }
  bool Sst26Locked() const { return sst26Locked_; }
  // Whether a program or erase at `address` is refused by block protection.
  bool Protected(uint32_t address) const;
  const ChipCounters &Counters() const { return counters_; }

  // ---- faults
  void NeverErase(uint32_t address) { neverErase_.push_back(address & ~0xFFFu); }
  // Bits of `mask` at `address` read as `value` whatever is written or erased.
  void StickBits(uint32_t address, uint8_t mask, uint8_t value) { stuck_[address] = {mask, value}; }
  // The part ignores 64 KB erase commands.
  void Ignore64kErase(bool on) { ignore64k_ = on; }

 private:
  uint8_t Cell(uint32_t address) const;
  bool Accept();  // write enable taken, not busy
  void StartBusy(unsigned reads);

  FlashChipSpec spec_;
  std::vector<uint8_t> array_;
  uint8_t status_;
  unsigned busyReads_ = 0;
  bool sst26Locked_;
  std::vector<uint32_t> neverErase_;
  std::map<uint32_t, std::pair<uint8_t, uint8_t>> stuck_;
  bool ignore64k_ = false;
  ChipCounters counters_;
};

}  // namespace sim::devices
