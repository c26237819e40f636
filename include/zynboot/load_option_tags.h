// The firmware tag of the boot options this firmware manages: a
// little-endian UINT32 at the start of the stored EFI_LOAD_OPTION's optional
// data. A group's header option carries its members nested in its own
// optional data, each behind a NestedOptionTag and the entry's UINT32 length.
// Anything that reads the stored "Boot####" variables reads them this way.
#pragma once

#include "uefi/base.h"

inline constexpr UINT32 PlainOptionTag = 0x4F420000;
inline constexpr UINT32 GroupOptionTag = 0x4F470000;
inline constexpr UINT32 NestedOptionTag = 0x4F4E0000;
inline constexpr UINTN OptionTagSize = 4;
// NestedOptionTag and the entry's UINT32 length.
inline constexpr UINTN NestedEntryHeaderSize = 8;
