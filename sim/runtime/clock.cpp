/*
 * Holds one calendar time and does its arithmetic by turning the date into a day count, adding
 * seconds, and turning the result back. The four firmware-style calls check their arguments first
 * and then the shared broken_ flag, so a bad argument is reported as such even on a broken clock.
 * Advance ignores that flag and needs now_ to hold a real date.
 */
#include "sim/runtime/clock.h"

namespace sim {
namespace {

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. January and February belong to the
  // year before: 2024-01-01 becomes year 2023, era 5, day 306 of its year, and the result is
  // 19723.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: 19723 gives era 5, year 23 of the era and day 306, hence month index
// 10 from March, which is 2024-01-01.
void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

EFI_TIME MakeTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                  uint32_t nanosecond, int16_t timeZone, uint8_t daylight) {
  EFI_TIME t{};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  t.Nanosecond = nanosecond;
  t.TimeZone = timeZone;
  t.Daylight = daylight;
  return t;
}

bool IsValidTime(const EFI_TIME &t) {
  if (t.Year < 1900 || t.Year > 9999) return false;
  if (t.Month < 1 || t.Month > 12) return false;
  // The month check has to come first, since DaysInMonth trusts its argument.
  if (t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month)) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59) return false;
  if (t.Nanosecond > 999999999) return false;
  // The unspecified marker lies outside +-1440, so it is let through separately.
  if (t.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  if (t.Daylight & ~0x3) return false;
  return true;
}

Clock::Clock() : now_(MakeTime(2024, 1, 1)) {}

EFI_STATUS Clock::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) const {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  if (broken_) return EFI_DEVICE_ERROR;
  *time = now_;
  if (capabilities) {
    capabilities->Resolution = 1;       // one tick per second, as a CMOS RTC counts
    capabilities->Accuracy = 50000000;  // 50 ppm
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Clock::SetTime(const EFI_TIME *time) {
  if (time == nullptr || !IsValidTime(*time)) return EFI_INVALID_PARAMETER;
  if (broken_) return EFI_DEVICE_ERROR;
  now_ = *time;
  // Padding from the caller is dropped, so GetTime does not hand it back.
  now_.Pad1 = 0;
  now_.Pad2 = 0;
  return EFI_SUCCESS;
}

EFI_STATUS Clock::GetWakeupTime(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time) const {
  if (enabled == nullptr || pending == nullptr || time == nullptr) return EFI_INVALID_PARAMETER;
  if (broken_) return EFI_DEVICE_ERROR;
  *enabled = wakeupEnabled_ ? TRUE : FALSE;
  *pending = FALSE;  // the machine never sleeps, so an alarm never fires
  *time = wakeup_;
  return EFI_SUCCESS;
}

EFI_STATUS Clock::SetWakeupTime(BOOLEAN enable, const EFI_TIME *time) {
  // Disabling ignores time and keeps the alarm time set earlier.
  if (enable) {
    if (time == nullptr || !IsValidTime(*time)) return EFI_INVALID_PARAMETER;
    wakeup_ = *time;
  }
  if (broken_) return EFI_DEVICE_ERROR;
  wakeupEnabled_ = enable != 0;
  return EFI_SUCCESS;
}

void Clock::Advance(std::chrono::nanoseconds delta) {
  constexpr int64_t kNsPerSecond = 1000000000;
  const int64_t days = DaysFromCivil(now_.Year, now_.Month, now_.Day);
  // Division truncates toward zero, so the remainder has the sign of delta. The sum stays above
  // -1e9 and below 2e9, and one borrow or carry is enough: -1 ns at midnight gives 999999999 and
  // one second less.
  int64_t ns = now_.Nanosecond + delta.count() % kNsPerSecond;
  int64_t seconds = days * 86400 + now_.Hour * 3600 + now_.Minute * 60 + now_.Second + delta.count() / kNsPerSecond;
  if (ns < 0) {
    ns += kNsPerSecond;
    --seconds;
  } else if (ns >= kNsPerSecond) {
    ns -= kNsPerSecond;
    ++seconds;
  }
  // Rounds down for times before 1970 as well: -1 second is day -1 with rest 86399, or 23:59:59.
  int64_t day = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - day * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(day, &y, &m, &d);
  now_.Year = static_cast<UINT16>(y);
  now_.Month = static_cast<UINT8>(m);
  now_.Day = static_cast<UINT8>(d);
  now_.Hour = static_cast<UINT8>(rest / 3600);
  now_.Minute = static_cast<UINT8>(rest / 60 % 60);
  now_.Second = static_cast<UINT8>(rest % 60);
  now_.Nanosecond = static_cast<UINT32>(ns);
}

}  // namespace sim
