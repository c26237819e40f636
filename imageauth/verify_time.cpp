// Revocation times of dbx certificate-hash entries, as seconds since 1970.
#include "imageauth/decisions.h"

namespace imageauth {

namespace {

constexpr UINT64 SecondsPerDay = 86400;

bool IsLeapYear(UINT32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr UINT8 DaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

// *Seconds is cleared before the date is checked, so a rejected time leaves zero there, and only
// the status tells it from 1970-01-01 00:00:00.
EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds) {
  if (Seconds == nullptr) return EFI_INVALID_PARAMETER;
  *Seconds = 0;
  if (Time == nullptr || Time->Year < 1970 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 || Time->Day > 31 ||
      Time->Hour > 23 || Time->Minute > 59 || Time->Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  // Counts the whole days before the date: 1972-03-01 gives 365 + 365 for the years, 31 + 28 + 1
  // for the months and 0 for the day, 790 in all.
  UINT64 days = 0;
  for (UINT32 year = 1970; year < Time->Year; ++year) days += IsLeapYear(year) ? 366 : 365;
  for (UINT32 month = 1; month < Time->Month; ++month) {
    days += DaysInMonth[month - 1];
    if (month == 2 && IsLeapYear(Time->Year)) ++days;
  }
  days += static_cast<UINT64>(Time->Day) - 1;
  *Seconds = days * SecondsPerDay + 3600ull * Time->Hour + 60ull * Time->Minute + Time->Second;
  return EFI_SUCCESS;
}

}  // namespace imageauth
