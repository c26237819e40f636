// The platform's fast-boot policy component: at the start of every boot,
// before the boot driver runs, it reads what the last boot recorded
// ("LastBoot" and "FastBootOption") and publishes the FastBootPolicy record
// in writable pool: the platform's settings from the scenario, and what it
// knows of the last boot target. A record is trusted (LastBootValid) only
// when both variables are there and their layout holds: "LastBoot" is 38
// bytes, the path in "FastBootOption" ends within the variable and, for a
// UEFI record, the OptionalDataSize after it fits in what is left.
// LastBootRecord points to the component's own pool copy of "FastBootOption".
//
// A scenario can plant a malformed record instead (bytes of its own, with
// room behind them so a reader that checks its bounds stays in memory) or
// force LastBootValid, so the boot driver's own checks can be seen at work.
//
//   sim::components::FastBootPolicyComponent policy(platform, spec);
//   policy.Publish();                  // the machine calls it at every boot
//   ... boot ...
//   policy.Record()->InFastBoot;       // what the boot driver left in it
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "zynboot/fast_boot.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct FastBootPolicySpec {
  // Every setting of the record as the platform publishes it; the last-boot
  // fields (LastBootWasUefi, LastBootOption, LastBootChecksum,
  // LastBootRecord, LastBootValid), SkipClassList and InFastBoot are the
  // component's own and ignored here.
  FastBootPolicy settings{};
  std::vector<std::array<uint8_t, 2>> skipClasses;  // (base class, sub-class), 0xFF any sub-class
  // Faults.
  std::optional<std::vector<uint8_t>> plantedRecord;  // LastBootRecord points to these bytes; LastBootValid 1
  std::optional<bool> plantedUefi;                    // LastBootWasUefi instead of what "LastBoot" says
  bool forceValid = false;                            // LastBootValid 1 whatever the check found
};

// What the two variables say, and whether they can be trusted.
struct LastBootRecords {
  bool valid = false;
  std::string problem;  // why not ("" when valid)
  bool haveLastBoot = false;
  bool uefi = false;
  uint16_t option = 0;
  uint16_t checksum = 0;
  size_t pathSize = 0;  // of the path in "FastBootOption", end node included
  uint32_t optionalDataSize = 0;
};
// nullptr: the variable does not exist.
LastBootRecords CheckLastBootRecords(const std::vector<uint8_t> *lastBoot, const std::vector<uint8_t> *option);

// Behind a planted record, so a reader that keeps to its own bounds (a path
// of at most 0x10000 bytes, optional data of at most
// FastBootOptionalDataLimit) never leaves the allocation: 4-byte nodes that
// are not an end node.
inline constexpr size_t kPlantedRecordTail = 0x10000 + 4 + FastBootOptionalDataLimit + 8;

class FastBootPolicyComponent {
 public:
  FastBootPolicyComponent(Platform &platform, FastBootPolicySpec spec);
  FastBootPolicyComponent(const FastBootPolicyComponent &) = delete;
  FastBootPolicyComponent &operator=(const FastBootPolicyComponent &) = delete;

  // Reads the variables and installs this boot's record on a handle of its
  // own. Once per boot, before the drivers are dispatched.
  void Publish();

  // This boot's record (nullptr before Publish in this boot): the boot
  // driver writes InFastBoot and may update LastBootOption.
  FastBootPolicy *Record();
  bool InFastBoot();
  // What the check of this boot found.
  const LastBootRecords &Checked() const { return checked_; }

 private:
  Platform &platform_;
  FastBootPolicySpec spec_;
  LastBootRecords checked_;
  FastBootPolicy *record_ = nullptr;
  unsigned publishedBoot_ = 0;
};

}  // namespace sim::components
