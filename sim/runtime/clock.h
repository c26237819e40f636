// The platform's real-time clock, as GetTime/SetTime see it. Time stands
// still unless the host advances it (Advance), so boots are reproducible.
//
//   sim::Clock clock;                     // 2024-01-01 00:00:00, time zone unspecified
//   clock.Set(sim::MakeTime(2025, 6, 30, 12, 0, 0));
//   clock.Advance(std::chrono::seconds(90));
#pragma once

#include <chrono>
#include <cstdint>

#include "uefi/uefi.h"

namespace sim {

EFI_TIME MakeTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0, uint8_t second = 0,
                  uint32_t nanosecond = 0, int16_t timeZone = EFI_UNSPECIFIED_TIMEZONE, uint8_t daylight = 0);

// The field checks of SetTime: year 1900-9999, a real calendar day, hour,
// minute and second in range, nanoseconds below 1e9, time zone within
// +-1440 minutes or unspecified, daylight only bits 0 and 1.
bool IsValidTime(const EFI_TIME &time);

class Clock {
 public:
  Clock();

  EFI_STATUS GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) const;
  EFI_STATUS SetTime(const EFI_TIME *time);
  EFI_STATUS GetWakeupTime(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time) const;
  EFI_STATUS SetWakeupTime(BOOLEAN enable, const EFI_TIME *time);

  // Host view.
  void Set(const EFI_TIME &time) { now_ = time; }
  const EFI_TIME &Now() const { return now_; }
  void Advance(std::chrono::nanoseconds delta);
  // Makes GetTime/SetTime answer EFI_DEVICE_ERROR (a dead RTC).
  void SetBroken(bool broken) { broken_ = broken; }

 private:
  EFI_TIME now_{};
  EFI_TIME wakeup_{};
  bool wakeupEnabled_ = false;
  bool broken_ = false;
};

}  // namespace sim
