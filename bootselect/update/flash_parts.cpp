// Flash part identification: the table of known parts, walked by the four
// probes in order. A row matches the manufacturer and device type of the
// JEDEC ID; its capacity table turns the capacity code into the flash size.
#include "bootselect/update/flash_parts.h"

namespace bootselect {

namespace {

constexpr UINT32 KB = 1024;
constexpr UINT32 MB = 1024 * 1024;

// One capacity code and the flash size it stands for. The same code means different sizes in
// different tables: 0x12 is 256 KB in CapacityS1, 512 KB in CapacityS2 and 4 MB in CapacityI, so a
// row must name the table of its own series.
struct CapacityEntry {
  UINT8 Code;
  UINT32 Size;
};

// Several codes may share a size, as 0x17 and 0x37 both give 8 MB, but a code must appear once per
// table because Lookup stops at the first hit. A code without an entry, such as 0x18, gets
// DefaultFlashSize.
constexpr CapacityEntry CapacityS1[] = {
    {0x10, 64 * KB}, {0x11, 128 * KB}, {0x12, 256 * KB}, {0x13, 512 * KB}, {0x14, 1 * MB},   {0x15, 2 * MB},
    {0x16, 4 * MB},  {0x36, 4 * MB},   {0x17, 8 * MB},   {0x37, 8 * MB},   {0x19, 32 * MB},  {0x39, 32 * MB},
    {0x1A, 64 * MB}, {0x20, 64 * MB},  {0x3A, 64 * MB},  {0x1B, 128 * MB}, {0x21, 128 * MB},
};
constexpr CapacityEntry CapacityS2[] = {
    {0x12, 512 * KB}, {0x13, 1 * MB}, {0x14, 2 * MB}, {0x15, 4 * MB}, {0x46, 4 * MB}, {0x16, 8 * MB}, {0x20, 64 * MB},
};
constexpr CapacityEntry CapacityS3[] = {
    {0x8C, 256 * KB}, {0x8D, 512 * KB}, {0x8E, 1 * MB}, {0x01, 2 * MB}, {0x41, 2 * MB},
    {0x02, 4 * MB},   {0x4A, 4 * MB},   {0x43, 8 * MB}, {0x4B, 8 * MB},
};
constexpr CapacityEntry CapacityI[] = {
    {0x11, 2 * MB}, {0x15, 2 * MB}, {0x12, 4 * MB}, {0x16, 4 * MB}, {0x13, 8 * MB}, {0x17, 8 * MB},
};

// Linear search that takes the table by reference, so its length N is deduced and cannot drift
// from the entries.
template <UINTN N>
UINT32 Lookup(const CapacityEntry (&table)[N], UINT8 code) {
  for (const CapacityEntry &entry : table)
    if (entry.Code == code) return entry.Size;
  // An unknown capacity code does not reject the part: the row has already matched by manufacturer
  // and type, so the probe still succeeds, with this size.
  return DefaultFlashSize;
}

// The four templates, one per probe.
constexpr FlashPartDescriptor TemplateSst25vfEsmt = {0x02, 0x03, 0x3B, 0x02, 0x20, 0x03, 0xD8, 0x03, 0x05, 0x00,
                                                     0x9F, 0x02, 0x01, 0x01, 0x50, 0x00, 0x06, 0x01, 1,    4 * KB};
// The erase size at the end of a template never survives a match, because MatchFlashPart
// overwrites it with the row's own. A template's program unit does survive unless the row's Adjust
// changes it.
constexpr FlashPartDescriptor TemplateGeneral = {0x02, 0x03, 0x3B, 0x02, 0x20, 0x03, 0xD8, 0x03, 0x05, 0x00,
                                                 0x9F, 0x00, 0x01, 0x01, 0x00, 0x00, 0x06, 0x00, 256,  64 * KB};
constexpr FlashPartDescriptor TemplateAtmelAdesto = {0x02, 0x03, 0x3B, 0x02, 0x20, 0x03, 0xD8, 0x03, 0x05, 0x00,
                                                     0x9F, 0x00, 0x01, 0x01, 0x39, 0x00, 0x06, 0x00, 256,  4 * KB};
constexpr FlashPartDescriptor TemplateSst25lf = {0x02, 0x03, 0x03, 0x02, 0x20, 0x03, 0xD8, 0x03, 0x05, 0x00,
                                                 0x90, 0x02, 0x01, 0x01, 0x50, 0x01, 0x06, 0x00, 1,    4 * KB};

// MatchFlashPart indexes this array with the numeric value of Probe, so the order here must follow
// the enumerators; a swapped pair would give parts the wrong opcodes without any error.
constexpr const FlashPartDescriptor *Templates[] = {&TemplateSst25vfEsmt, &TemplateGeneral, &TemplateAtmelAdesto,
                                                    &TemplateSst25lf};

// The row conditions that depend on the size the capacity table gave.
void ProgramUnitByPages(PartMatch &m) {
  // The template starts these parts at a program unit of 1. Capacity code 0x4B gives 8 MB in
  // CapacityS3 and raises the unit to 256, while 0x8E gives 1 MB and leaves it at 1.
  if (m.Size >= 8 * MB) m.Descriptor.ProgramUnit = 256;
}
// Replaces the row's 64 KB erase size by a choice on the flash size. CapacityS1 holds no 16 MB
// entry, so the 256 KB case can only come from Lookup's DefaultFlashSize fallback; code 0x17, 8
// MB, keeps 64 KB.
void Stm25pEraseBlock(PartMatch &m) { m.Descriptor.EraseBlockSize = m.Size == 16 * MB ? 256 * KB : 64 * KB; }
// One manufacturer and type pair covers two series that only the size tells apart. ID 0x200201 has
// capacity code 0x20, which CapacityS2 turns into 64 MB, so name, erase size and block erase
// opcode are all replaced; smaller parts keep the row's values.
void CypressAt64Mb(PartMatch &m) {
  if (m.Size != 64 * MB) return;
  m.Name = "Cypress 25FS-S Series";
  m.Descriptor.EraseBlockSize = 256 * KB;
  m.Descriptor.BlockEraseOpcode = 0xFF;
}
// MatchFlashPart clears the flag before it calls this, and RunProbe then copies it into the shared
// flash state.
void Sst26Unlock(PartMatch &m) { m.Sst26Unlock = TRUE; }

// Marks a row's Byte6 or Byte14 as "leave the template's value". It is negative and 16 bits wide
// because 0 and 0xFF are both real values in those columns and must stay distinct from it.
constexpr INT16 Keep = -1;

// Packs a pair the way the low 16 bits of the JEDEC ID hold it, manufacturer in the low byte:
// Id(0xC2, 0x20) is 0x20C2.
constexpr UINT16 Id(UINT8 manufacturer, UINT8 type) { return static_cast<UINT16>(manufacturer | (type << 8)); }

// The number after each ID list must equal the IDs listed, since RowHolds looks no further. A row
// is seen only by its own probe, which is how manufacturer 0xBF can appear under three of them.
// The first matching row of a probe wins; no ID is repeated at present, so a new row must not
// reuse one of its probe's IDs or it will never be reached.
constexpr FlashPartRow Rows[] = {
    // SST 25VF / ESMT
    {Probe::Sst25vfEsmt,
     "SST 25VF Series",
     {Id(0xBF, 0x25)},
     1,
     Capacity::S3,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     ProgramUnitByPages},
    {Probe::Sst25vfEsmt, "ESMT 25L T Series", {Id(0x8C, 0x20)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::Sst25vfEsmt, "ESMT 25L B Series", {Id(0x8C, 0x21)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, 0, nullptr},
    // general
    {Probe::General,
     "MXIC 25L/U Series",
     {Id(0xC2, 0x20), Id(0xC2, 0x24), Id(0xC2, 0x25), Id(0xC2, 0x5E)},
     4,
     Capacity::S1,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::General, "MXIC 25R Series", {Id(0xC2, 0x28)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "MXIC 77L/77U Series", {Id(0xC2, 0x75)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General,
     "STM/Micron/Numonyx 25P Series",
     {Id(0x20, 0x20)},
     1,
     Capacity::S1,
     0,
     64 * KB,
     0xD8,
     Keep,
     Keep,
     Stm25pEraseBlock},
    {Probe::General,
     "STM/Micron/Numonyx 25PF/PX Series",
     {Id(0x20, 0x70), Id(0x20, 0x71)},
     2,
     Capacity::S1,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::General, "STM/Numonyx 25PE Series", {Id(0x20, 0x80)}, 1, Capacity::S1, 0, 256, 0xDB, Keep, Keep, nullptr},
    {Probe::General,
     "Micron/Numonyx 25Q Series",
     {Id(0x20, 0xBA), Id(0x20, 0xBB)},
     2,
     Capacity::S1,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::General,
     "XMC 25QU Series",
     {Id(0x20, 0x38), Id(0x20, 0x41), Id(0x20, 0x50)},
     3,
     Capacity::S1,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::General,
     "XMC 25QH Series",
     {Id(0x20, 0x40), Id(0x20, 0x60)},
     2,
     Capacity::S1,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::General, "XMC 25RH Series", {Id(0x20, 0x43)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "XMC 25RU Series", {Id(0x20, 0x44)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "EON 25P Series", {Id(0x1C, 0x20)}, 1, Capacity::S1, 0, 64 * KB, 0xD8, Keep, Keep, nullptr},
    {Probe::General,
     "EON 25F/Q/S/QH/SX Series",
     {Id(0x1C, 0x30), Id(0x1C, 0x31), Id(0x1C, 0x38), Id(0x1C, 0x70), Id(0x1C, 0x78)},
     5,
     Capacity::S1,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::General,
     "Spansion 25FL Series",
     {Id(0x01, 0x02)},
     1,
     Capacity::S2,
     0,
     64 * KB,
     0xD8,
     Keep,
     Keep,
     CypressAt64Mb},
    {Probe::General,
     "Spansion 25FL(P) Series",
     {Id(0x01, 0x20)},
     1,
     Capacity::S1,
     0,
     64 * KB,
     0xD8,
     Keep,
     Keep,
     nullptr},
    {Probe::General, "Spansion 25FL(K) Series", {Id(0x01, 0x40)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "Spansion 25FL(L) Series", {Id(0x01, 0x60)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "SST 26VF Series", {Id(0xBF, 0x26)}, 1, Capacity::S3, 0, 4 * KB, 0, Keep, Keep, Sst26Unlock},
    {Probe::General,
     "Winbond 25X/Q Series",
     {Id(0xEF, 0x30), Id(0xEF, 0x40), Id(0xEF, 0x50), Id(0xEF, 0x60), Id(0xEF, 0x70), Id(0xEF, 0x71), Id(0xEF, 0x80)},
     7,
     Capacity::S1,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::General, "Winbond 77Q Series", {Id(0xEF, 0x8A)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General,
     "GigaDevice 25Q Series",
     {Id(0xC8, 0x40), Id(0xC8, 0x60)},
     2,
     Capacity::S1,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::General, "GigaDevice 25LB Series", {Id(0xC8, 0x67)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "GigaDevice 25B Series", {Id(0xC8, 0x47)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "GigaDevice 55WR Series", {Id(0xC8, 0x65)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "ISSI 25LP Series", {Id(0x9D, 0x60)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "ISSI 25WP Series", {Id(0x9D, 0x70)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "AMIC 25L Series", {Id(0x7F, 0x37)}, 1, Capacity::S2, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General,
     "AMIC 25L/LQ Series",
     {Id(0x37, 0x30), Id(0x37, 0x40)},
     2,
     Capacity::S1,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::General, "PMC 25LV/LQ Series", {Id(0x7F, 0x9D)}, 1, Capacity::S2, 0, 4 * KB, 0xD7, Keep, Keep, nullptr},
    {Probe::General, "FIDELIX 25Q Series", {Id(0xF8, 0x32)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "FIDELIX 25M Series", {Id(0xF8, 0x43)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "Fudan FM25Q Series", {Id(0xA1, 0x40)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "Fudan FM25W Series", {Id(0xA1, 0x28)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General,
     "ESMT 25L QA/PA Series",
     {Id(0x8C, 0x40), Id(0x8C, 0x41)},
     2,
     Capacity::S1,
     0,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::General, "XTX 25F Series", {Id(0x0B, 0x40)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General, "XTX 25Q Series", {Id(0x0B, 0x60)}, 1, Capacity::S1, 0, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::General,
     "Intel/Numonyx 25F160/320",
     {Id(0x89, 0x89)},
     1,
     Capacity::I,
     0,
     64 * KB,
     0xD8,
     Keep,
     Keep,
     nullptr},
    // ATMEL / ADESTO
    {Probe::AtmelAdesto,
     "ATMEL 26DF041/25DF041",
     {Id(0x1F, 0x44)},
     1,
     Capacity::Fixed,
     512 * KB,
     4 * KB,
     0,
     0xFF,
     Keep,
     nullptr},
    {Probe::AtmelAdesto,
     "ATMEL 26DF081/25DF081",
     {Id(0x1F, 0x45)},
     1,
     Capacity::Fixed,
     1 * MB,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::AtmelAdesto,
     "ATMEL 26DF161/25DQ161",
     {Id(0x1F, 0x46), Id(0x1F, 0x86)},
     2,
     Capacity::Fixed,
     2 * MB,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::AtmelAdesto,
     "ATMEL 26DF321/25DF321",
     {Id(0x1F, 0x47)},
     1,
     Capacity::Fixed,
     4 * MB,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::AtmelAdesto,
     "ATMEL 26DF641/25DF641",
     {Id(0x1F, 0x48)},
     1,
     Capacity::Fixed,
     8 * MB,
     4 * KB,
     0,
     Keep,
     Keep,
     nullptr},
    {Probe::AtmelAdesto, "ADESTO AT25SF641", {Id(0x1F, 0x32)}, 1, Capacity::Fixed, 8 * MB, 4 * KB, 0, Keep, 0, nullptr},
    {Probe::AtmelAdesto, "ADESTO AT25SL641", {Id(0x1F, 0x43)}, 1, Capacity::Fixed, 8 * MB, 4 * KB, 0, Keep, 0, nullptr},
    {Probe::AtmelAdesto,
     "ADESTO AT25SL128A",
     {Id(0x1F, 0x42)},
     1,
     Capacity::Fixed,
     16 * MB,
     4 * KB,
     0,
     Keep,
     0,
     nullptr},
    // SST 25LF: identified without controller set-up
    {Probe::Sst25lf, "SST 25LF040", {Id(0xBF, 0x44)}, 1, Capacity::Fixed, 512 * KB, 4 * KB, 0, Keep, Keep, nullptr},
    {Probe::Sst25lf, "SST 25LF080", {Id(0xBF, 0x80)}, 1, Capacity::Fixed, 1 * MB, 4 * KB, 0, Keep, Keep, nullptr},
};

// Turns the third byte of the JEDEC ID into a size through the row's table. Rows with
// Capacity::Fixed ignore the code altogether.
UINT32 SizeOf(const FlashPartRow &row, UINT8 code) {
  switch (row.Table) {
    case Capacity::S1:
      return Lookup(CapacityS1, code);
    case Capacity::S2:
      return Lookup(CapacityS2, code);
    case Capacity::S3:
      return Lookup(CapacityS3, code);
    case Capacity::I:
      return Lookup(CapacityI, code);
    case Capacity::Fixed:
      break;
  }
  // Reached through Capacity::Fixed. The table-driven rows carry 0 here, so a new Capacity value
  // without its own case would report a flash size of 0 for them.
  return row.FixedSize;
}

// Compares only the first IdCount entries, so unused slots of Ids cannot match by accident.
BOOLEAN RowHolds(const FlashPartRow &row, UINT16 id) {
  for (UINT8 i = 0; i < row.IdCount; ++i)
    if (row.Ids[i] == id) return TRUE;
  return FALSE;
}

// Length without the terminator. The name must be non-null and terminated, which holds for the
// string literals in Rows and in CypressAt64Mb.
UINTN NameLength(const CHAR8 *name) {
  UINTN n = 0;
  while (name[n] != 0) ++n;
  return n;
}

// Identifies the part for one probe and, when a row matches, records it.
BOOLEAN RunProbe(Probe probe, FlashPartOps **PartOps) {
  PartMatch match;
  // On a miss neither *PartOps nor the shared state has been touched, so the caller can go on to
  // the next probe. The ID is read afresh for each probe.
  if (!MatchFlashPart(probe, ReadJedecId(), &match)) return FALSE;
  SpiFlashState &s = Spi();
  *PartOps = &gFlashPartOps;
  // The match lives on this stack frame, so everything needed later is copied out.
  // BlockProtectionMask, for one, picks its mask from the JedecId and FlashSize stored here.
  s.Descriptor = match.Descriptor;
  s.JedecId = match.JedecId;
  s.FlashSize = match.Size;
  s.Sst26Unlock = match.Sst26Unlock;
  // Clearing the whole buffer first supplies the terminator, as the copy below moves only the
  // characters.
  common::ZeroBytes(s.PartName, sizeof(s.PartName));
  UINTN length = NameLength(match.Name);
  // A name too long for the buffer is cut so that its last byte stays zero.
  if (length > sizeof(s.PartName) - 1) length = sizeof(s.PartName) - 1;
  common::CopyBytes(s.PartName, match.Name, length);
  // The published operations table repeats these values for its users: GetEraseBlockSizes reports
  // the erase size from here, not from the descriptor. They are taken after the row's Adjust has
  // run, so size-dependent changes are included.
  gFlashPartOps.ProgramUnit = s.Descriptor.ProgramUnit;
  gFlashPartOps.EraseBlockSize = s.Descriptor.EraseBlockSize;
  // Points at the copy in the shared state, so the name reflects any cut made above.
  gFlashPartOps.PartName = s.PartName;
  // Must follow the copy into the shared state, because the controller set-up receives the stored
  // descriptor rather than the local match.
  if (probe != Probe::Sst25lf) InitSpiController(&s.Descriptor);
  return TRUE;
}

}  // namespace

// Hands out the static table itself: the caller must not free it, and Count must not be null.
const FlashPartRow *FlashPartRows(UINTN *Count) {
  *Count = sizeof(Rows) / sizeof(Rows[0]);
  return Rows;
}

// Builds the match in layers: the probe's template, then the row's overrides, then the row's
// Adjust. It touches no hardware or shared state. For ID 0x1720C2 and the general probe, 0x20C2
// finds the MXIC 25L/U row and code 0x17 gives 8 MB. Match is written only when a row holds.
BOOLEAN MatchFlashPart(Probe probe, UINT32 JedecId, PartMatch *Match) {
  UINT16 id = static_cast<UINT16>(JedecId & 0xFFFF);
  for (const FlashPartRow &row : Rows) {
    if (row.ProbeKind != probe || !RowHolds(row, id)) continue;
    Match->JedecId = JedecId;
    // Set before Adjust runs, since three of the four adjusters decide by the size.
    Match->Size = SizeOf(row, static_cast<UINT8>(JedecId >> 16));
    Match->Name = row.Name;
    Match->Sst26Unlock = FALSE;
    // The whole template is copied, so the overrides below must come after it.
    Match->Descriptor = *Templates[static_cast<UINTN>(probe)];
    Match->Descriptor.EraseBlockSize = row.EraseBlockSize;
    // Here 0 means "keep the template's opcode", unlike the two columns below, where 0 is a value
    // to store.
    if (row.SectorEraseOpcode != 0) Match->Descriptor.SectorEraseOpcode = row.SectorEraseOpcode;
    if (row.Byte6 != Keep) Match->Descriptor.BlockEraseOpcode = static_cast<UINT8>(row.Byte6);
    if (row.Byte14 != Keep) Match->Descriptor.StatusWriteEnableOpcode = static_cast<UINT8>(row.Byte14);
    // Last, so that it can replace anything set above, the name included.
    if (row.Adjust != nullptr) row.Adjust(*Match);
    return TRUE;
  }
  return FALSE;
}

// The probes share one signature so that they can stand in the table FlashAccessProvider walks;
// none of them uses the window base.
BOOLEAN ProbeSst25vfEsmt(UINTN, FlashPartOps **PartOps) { return RunProbe(Probe::Sst25vfEsmt, PartOps); }
BOOLEAN ProbeGeneral(UINTN, FlashPartOps **PartOps) { return RunProbe(Probe::General, PartOps); }
BOOLEAN ProbeAtmelAdesto(UINTN, FlashPartOps **PartOps) { return RunProbe(Probe::AtmelAdesto, PartOps); }
BOOLEAN ProbeSst25lf(UINTN, FlashPartOps **PartOps) { return RunProbe(Probe::Sst25lf, PartOps); }

}  // namespace bootselect
