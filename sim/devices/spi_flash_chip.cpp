/*
 * Models a NOR flash part as a byte array with a status register. Program, Erase and WriteStatus
 * each go through Accept, which wants a preceding WriteEnable and uses it up. There is no clock:
 * StartBusy sets a number of status reads, and ReadStatus counts them down, so a caller has to
 * poll for the part to become ready. BuildSfdp makes the parameter bytes that ReadSfdp serves.
 */
#include "sim/devices/spi_flash_chip.h"

#include <algorithm>
#include <cstring>

namespace sim::devices {

namespace {

constexpr uint32_t kPage = 256;
constexpr uint8_t kGlobalUnlock = 0x98;

void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> BuildSfdp(const SfdpSpec &spec) {
  // Header, one parameter header and a nine-dword basic parameter table.
  std::vector<uint8_t> b(std::max<uint32_t>(spec.tablePointer + 36, 0x40), 0xFF);
  Put32(b, 0, 0x50444653);  // "SFDP"
  b[4] = 0x06;              // minor revision
  b[5] = spec.sfdpMajor;
  b[6] = 0;  // one parameter header
  b[7] = 0xFF;
  b[8] = 0x00;  // basic flash parameter table
  b[9] = 0x06;
  b[10] = spec.parameterMajor;
  b[11] = 9;  // dwords
  b[12] = static_cast<uint8_t>(spec.tablePointer);
  b[13] = static_cast<uint8_t>(spec.tablePointer >> 8);
  b[14] = static_cast<uint8_t>(spec.tablePointer >> 16);
  b[15] = 0xFF;
  uint32_t dword1 = 0x01 | 0x04 | (static_cast<uint32_t>(spec.eraseOpcode4k) << 8) | (1u << 16);
  if (spec.quadFastRead) dword1 |= (1u << 21) | (1u << 22);
  Put32(b, spec.tablePointer, dword1);
  // The density is stored in bits, less one: 16 MB gives 0x07FFFFFF.
  Put32(b, spec.tablePointer + 4, spec.sizeBytes * 8 - 1);
  return b;
}

SpiFlashChip::SpiFlashChip(FlashChipSpec spec)
    : spec_(std::move(spec)), array_(spec_.size, 0xFF), status_(spec_.statusAtPowerOn), sst26Locked_(spec_.sst26) {}

// The first of the pair masks the stuck bits and the second gives their values: 0xFF with mask
// 0x01 and value 0 reads as 0xFE. The array keeps its own value.
uint8_t SpiFlashChip::Cell(uint32_t address) const {
  uint8_t v = array_[address];
  auto it = stuck_.find(address);
  if (it != stuck_.end()) v = static_cast<uint8_t>((v & ~it->second.first) | (it->second.second & it->second.first));
  return v;
}

uint32_t SpiFlashChip::ReadJedecId() {
  ++counters_.jedecReads;
  return spec_.jedecId & 0xFFFFFF;
}

void SpiFlashChip::Read(uint32_t address, uint8_t *out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) out[i] = Busy() ? 0xFF : Cell((address + i) % Size());
}

void SpiFlashChip::ReadSfdp(uint32_t address, uint8_t *out, uint32_t count) {
  ++counters_.sfdpReads;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = static_cast<uint64_t>(address) + i;
    out[i] = at < spec_.sfdp.size() ? spec_.sfdp[at] : 0xFF;
  }
}

void SpiFlashChip::WriteEnable() {
  if (!Busy()) status_ |= kStatusWriteEnabled;
}

// The write enable is gone once this succeeds, even if protection then refuses the command.
bool SpiFlashChip::Accept() {
  if (Busy()) {
    ++counters_.ignoredWhileBusy;
    return false;
  }
  if ((status_ & kStatusWriteEnabled) == 0) return false;
  status_ &= ~kStatusWriteEnabled;
  return true;
}

bool SpiFlashChip::Protected(uint32_t address) const {
  if (sst26Locked_) return true;
  uint32_t bp = (status_ & kStatusBlockProtect) >> 2;
  if (bp == 0) return false;
  if (bp == 7) return true;
  // BP = n protects 1/2^(7-n) of the array: its top, or its bottom with TB.
  uint32_t span = Size() >> (7 - bp);
  // On a 16 MB part, BP 4 covers 2 MB: from 0xE00000 up, or below 0x200000 with the bottom bit.
  if (status_ & kStatusBottom) return address < span;
  return address >= Size() - span;
}

bool SpiFlashChip::Program(uint32_t address, const uint8_t *data, uint32_t count) {
  if (!Accept()) return false;
  if (address >= Size() || Protected(address)) {
    ++counters_.refusedPrograms;
    return false;
  }
  ++counters_.programs;
  uint32_t page = address & ~(kPage - 1);
  for (uint32_t i = 0; i < count; ++i) {
    // Four bytes at 0x1FE land at 0x1FE, 0x1FF, 0x100 and 0x101.
    uint32_t at = page + ((address + i) & (kPage - 1));  // wraps within the page
    // Programming can only clear bits; setting them again takes an erase.
    array_[at] &= data[i];
  }
  StartBusy(spec_.programBusyReads);
  return true;
}

void SpiFlashChip::StartBusy(unsigned reads) {
  busyReads_ = reads;
  if (reads != 0) status_ |= kStatusBusy;
}

bool SpiFlashChip::Erase(uint32_t address, uint32_t blockSize) {
  if (!Accept()) return false;
  uint32_t block = address & ~(blockSize - 1);
  bool refused = address >= Size();
  // Each 4 KB sector is checked before anything is erased, so one protected sector refuses the
  // whole block.
  for (uint32_t a = block; !refused && a < block + blockSize; a += 0x1000) refused = Protected(a);
  if (refused) {
    ++counters_.refusedErases;
    return false;
  }
  (blockSize == 0x10000 ? counters_.erases64k : counters_.erases4k)++;
  StartBusy(spec_.eraseBusyReads);
  // This fault still counts the erase and goes busy; just the contents stay.
  if (blockSize == 0x10000 && ignore64k_) return true;
  for (uint32_t a = block; a < block + blockSize; a += 0x1000) {
    if (std::find(neverErase_.begin(), neverErase_.end(), a) != neverErase_.end()) continue;
    std::fill(array_.begin() + a, array_.begin() + a + 0x1000, 0xFF);
  }
  return true;
}

uint8_t SpiFlashChip::ReadStatus() {
  // Taken before the countdown, so a count of 2 shows busy on two reads and ready on the third.
  uint8_t value = status_;
  if (busyReads_ != 0 && --busyReads_ == 0) status_ &= ~kStatusBusy;
  return value;
}

bool SpiFlashChip::WriteStatus(uint8_t value) {
  if (!Accept()) {
    ++counters_.refusedStatusWrites;
    return false;
  }
  ++counters_.statusWrites;
  // The busy and write-enable bits are the part's own.
  status_ = static_cast<uint8_t>(value & ~(kStatusBusy | kStatusWriteEnabled));
  // Must follow the assignment above, which would otherwise wipe the busy bit.
  StartBusy(spec_.programBusyReads);
  return true;
}

void SpiFlashChip::Opcode(uint8_t opcode) {
  if (Busy()) {
    ++counters_.ignoredWhileBusy;
    return;
  }
  // Needs no write enable. Until it arrives, an sst26 part refuses every program and erase.
  if (opcode == kGlobalUnlock && spec_.sst26) {
    ++counters_.globalUnlocks;
    sst26Locked_ = false;
  }
}

}  // namespace sim::devices
