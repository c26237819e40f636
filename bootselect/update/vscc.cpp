// Vendor-specific component capabilities: the value the controller needs to
// run hardware cycles on the part, taken from the descriptor's table when it
// lists the part, otherwise derived from the part record and its SFDP data.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

namespace {

constexpr UINT32 VsccTableWordOffset = 0xEFC;
constexpr UINT32 VsccEntrySize = 8;
constexpr UINT32 SfdpSignature = 0x50444653;  // "SFDP"
constexpr UINT32 SfdpReadSize = 256;
constexpr UINT32 QuadFastRead = (1u << 21) | (1u << 22);

UINT32 LoadDword(const UINT8 *bytes) {
  UINT32 value;
  common::CopyBytes(&value, bytes, sizeof(value));
  return value;
}

void WriteVscc(UINT32 value) {
  SpiWrite32(spi::Vscc0, value);
  SpiWrite32(spi::Vscc1, value);
}

UINT32 BaseValue(const FlashPartDescriptor &d) {
  UINT32 value = 0;
  if (d.EraseBlockSize == 4096) value = 1;
  if (d.EraseBlockSize == 8192) value = 2;
  if (d.EraseBlockSize == 65536) value = 3;
  if (d.ProgramUnit != 1) value |= 0x04;
  if (d.StatusWriteEnableOpcode == 0x50) value |= 0x08;
  if (d.StatusWriteEnableOpcode == 0x39) value |= 0x10;
  return value | static_cast<UINT32>(d.SectorEraseOpcode) << 8;
}

// Manufacturer-specific bits added when the part's SFDP data is present.
UINT32 VendorAdjustment(UINT32 jedecId) {
  UINT8 manufacturer = static_cast<UINT8>(jedecId);
  UINT8 type = static_cast<UINT8>(jedecId >> 8);
  switch (manufacturer) {
    case 0x1C:
    case 0x20:
    case 0x8C:
      return 0;
    case 0x1F:
      return ((jedecId >> 12) & 0xF) == 8 ? 0x70 : 0x10;
    case 0x37:
      return type == 0x40 ? 0x20 : 0;
    case 0xBF:
      return 0x80;
    case 0xC2:
      return 0x40;
    default:
      return 0x20;
  }
}

void ReadSfdpChunk(UINT32 address, UINT8 *out) {
  RunCycle(address, spi::SfdpReadCycle);
  MicroSecondDelay(10);
  for (UINT32 i = 0; i < spi::DataSize; i += 4) {
    UINT32 dword = SpiRead32(spi::Data + i);
    common::CopyBytes(out + i, &dword, sizeof(dword));
  }
}

// Whether the SFDP data in `sfdp`, starting `shift` bytes in, describes a
// part with quad fast reads in its basic parameter table.
BOOLEAN SfdpQualifies(const UINT8 *sfdp, UINT32 shift) {
  UINT32 pointer = LoadDword(sfdp + shift + 12) & 0xFFFFFF;
  if (sfdp[shift + 5] != 1 || sfdp[shift + 10] != 1) return FALSE;
  if (pointer + 16 > SfdpReadSize) return FALSE;
  return (LoadDword(sfdp + pointer + shift) & QuadFastRead) != 0;
}

}  // namespace

EFI_STATUS ProgramVsccFromDescriptor() {
  UINT8 word[4];
  EFI_STATUS status = ReadDescriptor(VsccTableWordOffset, sizeof(word), word);
  if (EFI_ERROR(status)) return status;
  UINT32 v = LoadDword(word);
  if (v == 0 || v == 0xFFFFFFFF) return EFI_SUCCESS;
  UINT32 start = (v & 0xFF) * 16;
  UINT32 length = ((v >> 8) & 0xFF) * 4;
  UINT8 piece[spi::DataSize];
  for (UINT32 offset = 0; offset < length; offset += spi::DataSize) {
    UINT32 size = length - offset < spi::DataSize ? length - offset : spi::DataSize;
    if (EFI_ERROR(ReadDescriptor(start + offset, size, piece))) return EFI_NOT_FOUND;
    for (UINT32 entry = 0; entry + VsccEntrySize <= size; entry += VsccEntrySize) {
      if (LoadDword(piece + entry) != Spi().JedecId) continue;
      WriteVscc(LoadDword(piece + entry + 4));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void ProgramVsccFromSfdp(FlashPartDescriptor *Descriptor) {
  UINT32 value = BaseValue(*Descriptor);
  UINT8 sfdp[SfdpReadSize] = {};
  ReadSfdpChunk(0, sfdp);
  UINT32 shift = 0;
  BOOLEAN present = FALSE;
  if (LoadDword(sfdp) == SfdpSignature) {
    present = TRUE;
  } else if (LoadDword(sfdp + 1) == SfdpSignature) {
    shift = 1;
    present = TRUE;
  }
  if (!present) {
    // The controller's own copy of the parameters, through the index pair.
    SpiWrite32(spi::ParameterIndex, 0);
    MicroSecondDelay(1);
    if (SpiRead32(spi::ParameterData) == SfdpSignature) value |= VendorAdjustment(Spi().JedecId);
    WriteVscc(value);
    return;
  }
  for (UINT32 address = spi::DataSize; address < SfdpReadSize; address += spi::DataSize) {
    ReadSfdpChunk(address, sfdp + address);
  }
  if (SfdpQualifies(sfdp, shift)) value |= VendorAdjustment(Spi().JedecId);
  WriteVscc(value);
}

}  // namespace bootselect
