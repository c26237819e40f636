// EFI_TIME and EFI_TIME_CAPABILITIES.
#pragma once

#include "uefi/base.h"

// Fixed-layout records for a clock's time and its capabilities; the explicit pad byte after Second
// puts Nanosecond at offset 8.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// 2047 lies outside the valid offsets, -1440 to 1440 minutes.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
