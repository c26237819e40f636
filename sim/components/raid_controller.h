// The drivers a RAID controller (PCI class 01/04) meets on a platform that
// hands it over late: a blocking driver that holds the controller's device
// path BY_DRIVER (attributes exactly 0x10) so that nothing else can start
// on it, and the RAID driver proper, which can start only once that open
// is gone. The component also writes "RaidDriverBlockingStatus" at every
// boot, as the platform code that installs the blocking driver does.
//
//   sim::components::RaidDrivers raid(platform, {.blockingStatus = 1});
//   ... boot ...
//   raid.Started();   // controllers the RAID driver started on, by path text
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Platform;
}

namespace sim::components {

struct RaidSpec {
  bool blockingDriver = true;
  std::optional<uint8_t> blockingStatus;  // "RaidDriverBlockingStatus"; absent: not written
};

class RaidDrivers {
 public:
  RaidDrivers(Platform &platform, RaidSpec spec);
  ~RaidDrivers();
  RaidDrivers(const RaidDrivers &) = delete;
  RaidDrivers &operator=(const RaidDrivers &) = delete;

  // Of this boot: the controllers each driver started on.
  const std::vector<std::string> &Held() const { return held_; }
  const std::vector<std::string> &Started() const { return started_; }

 private:
  class Blocking;
  class Raid;
  void StartBoot(Platform &platform);

  RaidSpec spec_;
  std::unique_ptr<Blocking> blocking_;
  std::unique_ptr<Raid> raid_;
  std::vector<std::string> held_;
  std::vector<std::string> started_;
};

}  // namespace sim::components
