/*
 * Models the controller as a byte array of registers, regs_, reached by MMIO handlers that call
 * Read and Write. Setting a go bit starts a cycle, and time passes only through reads of the
 * matching status byte: they count the cycle down, and the last one runs it on a flash chip. The
 * chips form one linear address space in the order given, which ComponentOf splits into chip and
 * offset. PowerOn must run before the registers mean anything, so the constructor calls it before
 * claiming addresses. Note records the operations in events_ and, when there is a platform, in its
 * trace.
 */
#include "sim/devices/spi_controller.h"

#include <fmt/format.h>

#include <cstring>

#include "hw/host/registry.h"
#include "sim/platform.h"

namespace sim::devices {

namespace {

constexpr uint32_t kControl0 = 0x00, kHwStatus = 0x04, kHwStatusHigh = 0x05, kHwControl = 0x06, kAddress = 0x08;
constexpr uint32_t kData = 0x10, kDataSize = 64;
constexpr uint32_t kRegionLow = 0x54, kAltBiosRegion = 0x6C, kRegionHigh = 0xE0;
constexpr uint32_t kSwStatus = 0xA0, kSwControl = 0xA1, kOpcodeTypes = 0xA6, kOpcodeMenu = 0xA8;
constexpr uint32_t kPrefix = 0xA4;
constexpr uint32_t kSelector = 0xB4, kObservation = 0xB8, kVscc0 = 0xC4, kVscc1 = 0xC8;
constexpr uint32_t kParameterIndex = 0xCC, kParameterData = 0xD4;
constexpr uint32_t kErase64kBit = 1u << 29;

constexpr uint8_t kDone = 0x01, kCycleError = 0x02, kAccessError = 0x04, kInProgress = 0x20;
constexpr uint8_t kSwInProgress = 0x01, kSwDone = 0x04;

// The region registers lie in two runs: 0 to 11 from 0x54 and 12 to 15 from 0xE0, so region 13 is
// at 0xE4.
uint32_t RegionRegisterOffset(unsigned n) { return n < 12 ? kRegionLow + 4 * n : kRegionHigh + 4 * (n - 12); }

}  // namespace

// What address and value hold depends on the kind: a VSCC write keeps the register's index in
// address, and a refusal keeps the cycle type in value.
std::string SpiEvent::Text() const {
  switch (kind) {
    case Kind::JedecRead:
      return fmt::format("JEDEC ID read at 0x{:X}: {:06X}", address, value);
    case Kind::SfdpRead:
      return fmt::format("SFDP read of 64 bytes at 0x{:X}", address);
    case Kind::VsccWrite:
      return fmt::format("VSCC{} written: 0x{:08X}", address, value);
    case Kind::StatusWrite:
      return fmt::format("status register of the part at 0x{:X} written: 0x{:02X}", address, value);
    case Kind::Erase4k:
      return fmt::format("4 KB erase at 0x{:X}", address);
    case Kind::Erase64k:
      return fmt::format("64 KB erase at 0x{:X}", address);
    case Kind::SoftwareOpcode:
      return fmt::format("opcode 0x{:02X} by software sequencing", value);
    case Kind::Refused:
      return fmt::format("cycle type {} at 0x{:X} refused (access error)", value, address);
  }
  return "";
}

// The chips are not owned and must outlive the controller. The handlers capture this, which is why
// the class cannot be copied and the destructor releases the claims.
SpiController::SpiController(SpiControllerSpec spec, std::vector<SpiFlashChip *> components)
    : spec_(spec), components_(std::move(components)) {
  PowerOn();
  auto &registry = hw::host::Registry::Instance();
  hw::host::DeviceHandlers bar{
      [this](uint64_t a, unsigned w) { return Read(static_cast<uint32_t>(a - spec_.barBase), w); },
      [this](uint64_t a, unsigned w, uint64_t v) { Write(static_cast<uint32_t>(a - spec_.barBase), w, v); }};
  hw::host::DeviceHandlers config{[this](uint64_t a, unsigned w) { return ConfigRead(a, w); },
                                  [](uint64_t, unsigned, uint64_t) {}};
  hw::host::DeviceHandlers lpc{[this](uint64_t a, unsigned w) {
                                 uint64_t v = spec_.topSwap ? kTopSwapStatus : 0;
                                 // Picks the bytes asked for out of a dword. With top swap on, a
                                 // byte read at 0xDC gives 0x10 and one at 0xDD gives 0.
                                 return (v >> (8 * (a - kLpcBiosControlAddress))) & ((1ull << (8 * w)) - 1);
                               },
                               [](uint64_t, unsigned, uint64_t) {}};
  for (int id : {registry.ClaimMmio(spec_.barBase, 0x1000, std::move(bar), "spi-controller"),
                 registry.ClaimMmio(kSpiConfigAddress, 0x1000, std::move(config), "spi-config"),
                 registry.ClaimMmio(kLpcBiosControlAddress, 4, std::move(lpc), "lpc-bios-control")})
    if (id != 0) claims_.push_back(id);
}

SpiController::~SpiController() {
  for (int id : claims_) hw::host::Registry::Instance().Release(id);
}

// The space is built afresh on each read from the spec, and writes to it are dropped. The default
// device id makes the first dword 0x7A248086; fields not set here read 0, as does an access that
// runs past 0x100.
uint64_t SpiController::ConfigRead(uint64_t address, unsigned width) const {
  uint8_t config[0x100] = {};
  uint32_t id = 0x8086u | (static_cast<uint32_t>(spec_.deviceId) << 16);
  std::memcpy(config, &id, 4);
  std::memcpy(config + 0x10, &spec_.barBase, 4);
  config[kBiosControlOffset] = spec_.topSwap ? kTopSwapStatus : 0;
  uint64_t offset = address - kSpiConfigAddress;
  if (offset + width > sizeof(config)) return 0;
  uint64_t v = 0;
  std::memcpy(&v, config + offset, width);
  return v;
}

uint32_t SpiController::TotalSize() const {
  uint32_t total = 0;
  for (auto *c : components_) total += c->Size();
  return total;
}

// Takes each chip's size off the address until the rest fits. With two 16 MB chips, 0x1000100 is
// offset 0x100 of the second. Past the end, *local is left as it was.
SpiFlashChip *SpiController::ComponentOf(uint32_t linear, uint32_t *local) const {
  for (auto *c : components_) {
    if (linear < c->Size()) {
      *local = linear;
      return c;
    }
    linear -= c->Size();
  }
  return nullptr;
}

// Past the last chip this gives 0xFF, the value of erased flash, so ImageDword can read any
// address without a check.
uint8_t SpiController::PeekLinear(uint32_t linear) const {
  uint32_t local = 0;
  SpiFlashChip *chip = ComponentOf(linear, &local);
  return chip ? chip->Peek(local) : 0xFF;
}

uint32_t SpiController::ImageDword(uint32_t at) const {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(PeekLinear(at + i)) << (8 * i);
  return v;
}

// Cancels running cycles and rebuilds the registers from the flash contents of the moment. Fault
// settings, events and the count of ignored go writes are kept.
void SpiController::PowerOn() {
  regs_.fill(0);
  hwBusy_ = swBusy_ = false;
  descriptorValid_ = !components_.empty() && ImageDword(kDescriptorSignatureOffset) == kDescriptorSignature;
  // The descriptor stores this base in units of 16 bytes: 0x00040003 at 0x14 puts the region table
  // at 0x40.
  uint32_t regionBase = ((ImageDword(0x14) >> 16) & 0xFF) << 4;
  for (unsigned n = 0; n < regions_.size(); ++n) {
    regions_[n] = descriptorValid_ ? ImageDword(regionBase + 4 * n) : kRegionNotPresent;
    // Applied after the descriptor's value, so it wins even without a valid descriptor. An
    // override set later takes effect at the next PowerOn.
    if (regionOverrides_.count(n)) regions_[n] = regionOverrides_.at(n);
    Put32(RegionRegisterOffset(n), regions_[n]);
  }
  // Stored with Put32 because StoreByte treats both registers as read-only. BiosRegion then
  // follows bit 31 to 0x6C.
  if (spec_.altBiosRegion) {
    Put32(kControl0, 0x80000000u);
    Put32(kAltBiosRegion, *spec_.altBiosRegion);
  }
  // This is the upper byte of the status word, so 0x08 is bit 11 and 0x40 is bit 14.
  regs_[kHwStatusHigh] = static_cast<uint8_t>((spec_.statusWritesDisabled ? 0x08 : 0) | (descriptorValid_ ? 0x40 : 0));
  Put32(kVscc0, spec_.erase64kAvailable ? kErase64kBit : 0);
}

uint32_t SpiController::Get32(uint32_t offset) const {
  uint32_t v;
  std::memcpy(&v, &regs_[offset], 4);
  return v;
}
void SpiController::Put32(uint32_t offset, uint32_t value) { std::memcpy(&regs_[offset], &value, 4); }
// Gives the stored value without side effects: unlike Read, it does not count as a poll and does
// not compute the observability or parameter data.
uint32_t SpiController::Register32(uint32_t offset) const { return offset + 4 <= regs_.size() ? Get32(offset) : 0; }

// The low half is the first 4 KB block and the high half the last, inclusive: 0x0FFF0100 decodes
// to 0x100000 through 0xFFFFFF.
std::optional<FlashRegion> SpiController::BiosRegion() const {
  uint32_t v = (Get32(kControl0) & 0x80000000u) ? Get32(kAltBiosRegion) : regions_[1];
  if (v == kRegionNotPresent) return std::nullopt;
  return FlashRegion{(v & 0xFFFF) << 12, ((v >> 16) << 12) | 0xFFF};
}

// Bits 12 to 14 select a section and bits 2 to 11 a dword in it: 0x2004 is the second entry of the
// region table. Overrides match the whole selector. Section 0 is served even when the signature is
// wrong, so that the host can see the bad value.
uint32_t SpiController::Observe(uint32_t selector) const {
  auto it = observabilityOverrides_.find(selector);
  if (it != observabilityOverrides_.end()) return it->second;
  uint32_t section = (selector >> 12) & 7;
  uint32_t index = (selector >> 2) & 0x3FF;
  if (section == 0) return ImageDword(kDescriptorSignatureOffset + 4 * index);
  if (!descriptorValid_) return 0xFFFFFFFF;
  uint32_t map0 = ImageDword(0x14), map1 = ImageDword(0x18);
  uint32_t base = section == 1 ? (map0 & 0xFF) << 4 : section == 2 ? ((map0 >> 16) & 0xFF) << 4 : (map1 & 0xFF) << 4;
  if (section > 3) return 0xFFFFFFFF;
  return ImageDword(base + 4 * index);
}

uint64_t SpiController::Read(uint32_t offset, unsigned width) {
  if (width == 0 || width > 8 || offset + width > regs_.size()) return ~0ull;
  // Each read of the status byte is one poll of a running cycle.
  if (offset <= kHwStatus && kHwStatus < offset + width && hwBusy_ && !hang_) {
    // With cyclePolls at 2, the first two reads show the cycle in progress and the third completes
    // it before the byte is fetched, so that read already shows done. A hung cycle skips this and
    // stays in progress.
    if (pollsLeft_ == 0) {
      CompleteHardwareCycle();
    } else {
      --pollsLeft_;
    }
  }
  // Software cycles have their own countdown, which HangCycles does not stop.
  if (offset <= kSwStatus && kSwStatus < offset + width && swBusy_) {
    if (swPollsLeft_ == 0) {
      RunSoftwareCycle();
    } else {
      --swPollsLeft_;
    }
  }
  // The two data registers are computed only for an aligned dword read at their own offset; other
  // reads get the stored bytes.
  if (offset == kObservation && width == 4) return Observe(Get32(kSelector));
  if (offset == kParameterData && width == 4) {
    uint32_t index = Get32(kParameterIndex) & 0xFFC;
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (!components_.empty()) components_[0]->ReadSfdp(index, bytes, 4);
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
  }
  uint64_t v = 0;
  std::memcpy(&v, &regs_[offset], width);
  return v;
}

// Applies each register's rule byte by byte, so a wide write that spans several registers treats
// each of them correctly.
void SpiController::StoreByte(uint32_t offset, uint8_t value) {
  if (offset == kHwStatus) {
    // Ones clear and zeros keep: writing 0x01 over 0x03 leaves 0x02. The in-progress bit is
    // outside the mask, so the host cannot end a cycle this way.
    regs_[offset] &= static_cast<uint8_t>(~(value & (kDone | kCycleError | kAccessError)));
    return;
  }
  if (offset == kSwStatus) {
    regs_[offset] &= static_cast<uint8_t>(~(value & 0x1C));
    return;
  }
  bool readOnly = offset < kHwStatus || offset == kHwStatusHigh || (offset >= kRegionLow && offset < kRegionLow + 48) ||
                  (offset >= kRegionHigh && offset < kRegionHigh + 16) ||
                  (offset >= kAltBiosRegion && offset < kAltBiosRegion + 4);
  if (readOnly) return;
  // The lock covers prefix, types and menu, 0xA4 to 0xAF. Status and control at 0xA0 and 0xA1 stay
  // writable, so locked opcodes can still be run.
  if (offset >= kPrefix && offset < kOpcodeMenu + 8 && spec_.opcodeMenuLocked) return;
  // Bit 29 of the dword is bit 5 of its top byte; the stored bit is kept and the rest is taken
  // from the write.
  if (offset == kVscc0 + 3) value = static_cast<uint8_t>((value & ~0x20) | (regs_[offset] & 0x20));
  regs_[offset] = value;
}

void SpiController::Write(uint32_t offset, unsigned width, uint64_t value) {
  if (width == 0 || width > 8 || offset + width > regs_.size()) return;
  // All bytes are stored before a go bit is looked at, so a cycle uses the fields that came with
  // the same write.
  for (unsigned i = 0; i < width; ++i) StoreByte(offset + i, static_cast<uint8_t>(value >> (8 * i)));
  auto touched = [&](uint32_t at) { return offset <= at && at < offset + width; };
  if (touched(kHwControl) && (regs_[kHwControl] & 0x01)) {
    // The go bit clears itself and reads back 0. Testing touched as well keeps writes to other
    // registers from starting a cycle.
    regs_[kHwControl] &= ~0x01;
    StartHardwareCycle();
  }
  if (touched(kSwControl) && (regs_[kSwControl] & 0x02)) {
    regs_[kSwControl] &= ~0x02;
    if (swBusy_) {
      ++ignoredGo_;
    } else {
      swBusy_ = true;
      swPollsLeft_ = spec_.cyclePolls;
      regs_[kSwStatus] |= kSwInProgress;
    }
  }
  // The value as written: bit 29 of 0xC4 reads back the hardware's own.
  for (uint32_t reg : {kVscc0, kVscc1})
    if (touched(reg + 3))
      Note(SpiEvent::Kind::VsccWrite, reg == kVscc0 ? 0 : 1,
           offset == reg && width == 4 ? static_cast<uint32_t>(value) : Get32(reg));
}

// Type, count and address are copied into cycle_, so later register writes do not change a running
// cycle. The data bytes are not copied; they are used as they stand at completion. A go during a
// cycle is counted and dropped.
void SpiController::StartHardwareCycle() {
  if (hwBusy_) {
    ++ignoredGo_;
    return;
  }
  uint16_t control = static_cast<uint16_t>(regs_[kHwControl] | (regs_[kHwControl + 1] << 8));
  // The count field holds one less than the bytes moved, giving 1 to 64. A control word of 0x020D
  // is type 6 with 3 bytes.
  cycle_.type = (control >> 1) & 0xF;
  cycle_.count = ((control >> 8) & 0x3F) + 1;
  cycle_.address = Get32(kAddress) & 0x7FFFFFF;
  hwBusy_ = true;
  pollsLeft_ = spec_.cyclePolls;
  regs_[kHwStatus] |= kInProgress;
}

// Bit n of deniedRegions stands for region n, so 0x2 denies region 1. Both ends of the range
// belong to the region, and a region that is not present denies nothing.
bool SpiController::RegionDenied(uint32_t linear) const {
  for (unsigned n = 0; n < regions_.size(); ++n) {
    if (!(spec_.deniedRegions & (1u << n)) || regions_[n] == kRegionNotPresent) continue;
    uint32_t base = (regions_[n] & 0xFFFF) << 12, limit = ((regions_[n] >> 16) << 12) | 0xFFF;
    if (linear >= base && linear <= limit) return true;
  }
  return false;
}

void SpiController::Note(SpiEvent::Kind kind, uint32_t address, uint32_t value) {
  events_.push_back({kind, address, value});
  if (Platform *p = Platform::CurrentOrNull()) p->Record("SpiFlash", events_.back().Text(), EFI_SUCCESS);
}

void SpiController::CompleteHardwareCycle() {
  hwBusy_ = false;
  regs_[kHwStatus] &= ~kInProgress;
  // Done is set on failure too, so that a polling host stops waiting and then looks at the error
  // bits.
  regs_[kHwStatus] |= kDone;
  uint8_t *data = &regs_[kData];
  const Cycle c = cycle_;
  // Just reads, writes and the two erases are held to the region limits; the SFDP, JEDEC ID and
  // status cycles pass whatever the address.
  bool addressed = c.type == 0 || c.type == 2 || c.type == 3 || c.type == 4;
  if (addressed && RegionDenied(c.address)) {
    regs_[kHwStatus] |= kAccessError;
    Note(SpiEvent::Kind::Refused, c.address, c.type);
    return;
  }
  uint32_t local = 0;
  SpiFlashChip *chip = ComponentOf(c.address, &local);
  if (chip == nullptr || c.count > kDataSize) {
    regs_[kHwStatus] |= kCycleError;
    return;
  }
  switch (c.type) {
    case 0:
      chip->Read(local, data, c.count);
      break;
    case 2:
      // The chip uses up its write enable with each command, so each one needs a new one. If the
      // chip refuses, only its own counters show it; the cycle still ends as done.
      chip->WriteEnable();
      chip->Program(local, data, c.count);
      break;
    case 3:
    case 4: {
      uint32_t block = c.type == 3 ? 0x1000 : 0x10000;
      Note(c.type == 3 ? SpiEvent::Kind::Erase4k : SpiEvent::Kind::Erase64k, c.address & ~(block - 1), 0);
      chip->WriteEnable();
      chip->Erase(local, block);
      break;
    }
    case 5:
      if (refuseSfdp_) {
        regs_[kHwStatus] |= kCycleError;
        break;
      }
      Note(SpiEvent::Kind::SfdpRead, c.address, 0);
      if (shiftSfdp_) {
        // The late byte: the first place gets 0xFF and the table follows from the second. The
        // count is at least 1, so count - 1 cannot wrap.
        data[0] = 0xFF;
        chip->ReadSfdp(local, data + 1, c.count - 1);
      } else {
        chip->ReadSfdp(local, data, c.count);
      }
      break;
    case 6: {
      uint32_t id = chip->ReadJedecId();
      // The low byte goes first, so 0x1840EF arrives as EF 40 18.
      for (unsigned i = 0; i < 3; ++i) data[i] = static_cast<uint8_t>(id >> (8 * i));
      Note(SpiEvent::Kind::JedecRead, c.address, id);
      break;
    }
    case 7:
      if (spec_.statusWritesDisabled) {
        regs_[kHwStatus] |= kCycleError;
        break;
      }
      Note(SpiEvent::Kind::StatusWrite, c.address, data[0]);
      chip->WriteEnable();
      chip->WriteStatus(data[0]);
      break;
    case 8:
      data[0] = chip->ReadStatus();
      break;
    default:
      regs_[kHwStatus] |= kCycleError;
  }
}

void SpiController::RunSoftwareCycle() {
  swBusy_ = false;
  regs_[kSwStatus] &= ~kSwInProgress;
  regs_[kSwStatus] |= kSwDone;
  // Bits 4 to 6 of control pick the menu slot, and each slot has two type bits. Control 0x30 takes
  // the opcode at 0xAB and bits 6 and 7 of the types.
  unsigned index = (regs_[kSwControl] >> 4) & 7;
  uint8_t opcode = regs_[kOpcodeMenu + index];
  uint16_t types = static_cast<uint16_t>(regs_[kOpcodeTypes] | (regs_[kOpcodeTypes + 1] << 8));
  unsigned type = (types >> (2 * index)) & 3;
  uint32_t local = 0;
  SpiFlashChip *chip = ComponentOf(Get32(kAddress) & 0x7FFFFFF, &local);
  if (chip == nullptr) return;
  Note(SpiEvent::Kind::SoftwareOpcode, 0, opcode);
  // Only opcodes without address or data are modelled; others are sent
  // without effect.
  if (type == 1) chip->Opcode(opcode);
}

// Goes straight to the chip, past the registers, the region limits and the event list. The chip
// leaves its busy state by having its status read, so the loop both waits and moves it on.
bool SpiController::ProgramLinear(uint32_t linear, const uint8_t *data, uint32_t count) {
  uint32_t local = 0;
  SpiFlashChip *chip = ComponentOf(linear, &local);
  if (chip == nullptr) return false;
  chip->WriteEnable();
  bool accepted = chip->Program(local, data, count);
  while (chip->Busy()) chip->ReadStatus();
  return accepted;
}

bool SpiController::EraseLinear(uint32_t linear, uint32_t blockSize) {
  uint32_t local = 0;
  SpiFlashChip *chip = ComponentOf(linear, &local);
  if (chip == nullptr) return false;
  chip->WriteEnable();
  bool accepted = chip->Erase(local, blockSize);
  while (chip->Busy()) chip->ReadStatus();
  return accepted;
}

}  // namespace sim::devices
