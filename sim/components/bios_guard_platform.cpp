/*
 * Runs script-driven flash updates out of a shared memory buffer. A write of any value to the
 * claimed port enters Trigger, which has Execute parse the block and drive the SPI controller,
 * then puts the status into the buffer, logs the run and stores it. The size of runs_ is the index
 * of the next run, which the fault settings are compared with. The port handler and the published
 * protocol point into the object, so it must outlive their use.
 */
#include "sim/components/bios_guard_platform.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "hw/host/registry.h"
#include "sim/image/bios_guard_package.h"
#include "sim/platform.h"

namespace sim::components {

namespace {

namespace pkg = bios_guard_package;

constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kPage = 256;

uint32_t Load32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

BiosGuardPlatformModel::BiosGuardPlatformModel(Platform &platform, devices::SpiController &controller,
                                               BiosGuardPlatformSpec spec)
    : platform_(platform), controller_(controller), spec_(spec), buffer_(size_t{spec.sizeMb} << 20, 0) {
  record_.Base = reinterpret_cast<uintptr_t>(buffer_.data());
  record_.SizeMb = spec.sizeMb;
  record_.TriggerPort = spec.triggerPort;
  protocol_.Buffer = &record_;
  portClaim_ = hw::host::Registry::Instance().ClaimIo(spec.triggerPort, 1,
                                                      {.read = [](uint64_t, unsigned) -> uint64_t { return 0xFF; },
                                                       .write = [this](uint64_t, unsigned, uint64_t) { Trigger(); }},
                                                      "bios-guard");
}

BiosGuardPlatformModel::~BiosGuardPlatformModel() {
  if (portClaim_ != 0) hw::host::Registry::Instance().Release(portClaim_);
}

void BiosGuardPlatformModel::Install() { platform_.AddHandle({{BiosGuardPlatformProtocolGuid, &protocol_}}); }

void BiosGuardPlatformModel::Trigger() {
  const unsigned run = static_cast<unsigned>(runs_.size());
  Run r{};
  if (failRuns_.count(run) != 0) {
    r.status = kRefused;
  } else {
    r.status = Execute(&r.changed);
  }
  // The status goes in after Execute is done, since the first word overlays the start of the block
  // header. The size test keeps the second offset from wrapping below zero; for 1 MB less 0x28000
  // it is 0xD8000.
  if (run < silentFrom_ && buffer_.size() > BiosGuardSignatureAreaBelowEnd) {
    std::memcpy(buffer_.data(), &r.status, sizeof(r.status));
    std::memcpy(buffer_.data() + buffer_.size() - BiosGuardSignatureAreaBelowEnd, &r.status, sizeof(r.status));
  }
  std::string ranges;
  for (const Range &c : r.changed)
    ranges += fmt::format(" {}{:#x}+{:#x}", c.erase ? "erase " : "write ", c.address, c.length);
  platform_.Record("BiosGuard", fmt::format("block {} status {:#x}{}", run, r.status, ranges),
                   r.status == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR);
  runs_.push_back(std::move(r));
}

// Records are carried out as they are read, so a bad one ends the script but leaves earlier erases
// and writes in the flash and in changed.
uint32_t BiosGuardPlatformModel::Execute(std::vector<Range> *changed) {
  if (buffer_.size() <= BiosGuardSignatureAreaBelowEnd) return kBadScript;
  const uint64_t area = buffer_.size() - BiosGuardSignatureAreaBelowEnd;
  const uint8_t *b = buffer_.data();
  const uint64_t script = Load32(b + pkg::ScriptSizeOffset);
  const uint64_t data = Load32(b + pkg::DataSizeOffset);
  // Both sizes were widened to 64 bits, so the sum cannot wrap. The block must end before the
  // signature area and the script must hold whole records; an empty script passes and gives 0.
  if (pkg::BlockHeaderSize + script + data > area || script % image::kBiosGuardScriptRecord != 0) return kBadScript;
  const uint8_t *records = b + pkg::BlockHeaderSize;
  const uint8_t *dataArea = records + script;
  const uint64_t flash = controller_.TotalSize();
  for (uint64_t at = 0; at < script; at += image::kBiosGuardScriptRecord) {
    const uint32_t op = Load32(records + at);
    const uint64_t address = Load32(records + at + 4);
    const uint64_t offset = Load32(records + at + 8);
    const uint64_t length = Load32(records + at + 12);
    if (op == image::kBiosGuardErase) {
      if (address % kBlock != 0 || address + kBlock > flash) return kBadScript;
      if (!controller_.EraseLinear(static_cast<uint32_t>(address), kBlock)) return kFlashRefused;
      changed->push_back({static_cast<uint32_t>(address), kBlock, true});
    } else if (op == image::kBiosGuardWrite) {
      // Testing offset first keeps data - offset from wrapping. With 0x200 bytes of data and
      // offset 0x180 only 0x80 are left, so a length of 0x100 is refused.
      if (offset > data || length > data - offset || address + length > flash) return kBadScript;
      for (uint64_t done = 0; done < length;) {
        const uint64_t to = address + done;
        // Each program stops at a page end: 0x120 bytes for 0x10F0 go out as 0x10, 0x100 and 0x10.
        const uint64_t n = std::min<uint64_t>(length - done, kPage - (to % kPage));
        if (!controller_.ProgramLinear(static_cast<uint32_t>(to), dataArea + offset + done, static_cast<uint32_t>(n)))
          return kFlashRefused;
        done += n;
      }
      changed->push_back({static_cast<uint32_t>(address), static_cast<uint32_t>(length), false});
    } else {
      return kBadScript;
    }
  }
  return 0;
}

}  // namespace sim::components
