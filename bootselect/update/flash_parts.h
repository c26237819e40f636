// The table of known flash parts and the matching that the probes run; a
// test walks the whole table through MatchFlashPart.
#pragma once

#include "bootselect/update/spi_flash.h"

namespace bootselect {

enum class Probe : UINT8 { Sst25vfEsmt, General, AtmelAdesto, Sst25lf };
enum class Capacity : UINT8 { Fixed, S1, S2, S3, I };

// What a matching row makes of an ID.
struct PartMatch {
  UINT32 JedecId;
  UINT32 Size;
  const CHAR8 *Name;
  BOOLEAN Sst26Unlock;
  FlashPartDescriptor Descriptor;
};

inline constexpr UINTN MaxIdsPerRow = 7;

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): the fields follow the part table's columns
struct FlashPartRow {
  Probe ProbeKind;
  const CHAR8 *Name;
  UINT16 Ids[MaxIdsPerRow];  // manufacturer in bits 7:0, device type in 15:8
  UINT8 IdCount;
  Capacity Table;
  UINT32 FixedSize;  // Capacity::Fixed
  UINT32 EraseBlockSize;
  UINT8 SectorEraseOpcode;           // 0: the template's
  INT16 Byte6;                       // block erase opcode; -1: the template's
  INT16 Byte14;                      // status-write enable opcode; -1: the template's
  void (*Adjust)(PartMatch &Match);  // conditions on the size
};

const FlashPartRow *FlashPartRows(UINTN *Count);
// The row of `probe` that knows the ID's manufacturer and type, applied.
BOOLEAN MatchFlashPart(Probe probe, UINT32 JedecId, PartMatch *Match);

}  // namespace bootselect
