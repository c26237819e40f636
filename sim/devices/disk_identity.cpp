/*
 * Builds the identify and INQUIRY bytes of a simulated drive once, in the constructor, and hands
 * out copies of them through the EFI_DISK_INFO_PROTOCOL functions. The drive's kind decides which
 * buffers are filled, and a buffer left empty makes its query answer EFI_NOT_FOUND. The static
 * protocol functions find their object through the owner pointer kept beside the protocol table,
 * so the object must stay at its address while the protocol is in use.
 */
#include "sim/devices/disk_identity.h"

#include <cstring>

namespace sim::devices {
namespace {

// Pads short text with spaces and cuts long text at length. The i ^ 1 swaps the characters of each
// word: "AB" is stored as B, A, which puts A in the high byte of the little-endian word. The
// length must be even, or the last character would land one byte past the field.
void PutAtaString(std::vector<uint8_t> &id, size_t offset, size_t length, const std::string &text) {
  for (size_t i = 0; i < length; ++i) {
    char c = i < text.size() ? text[i] : ' ';
    id[offset + (i ^ 1)] = static_cast<uint8_t>(c);
  }
}
void PutWord(std::vector<uint8_t> &id, size_t word, uint16_t v) {
  id[word * 2] = static_cast<uint8_t>(v);
  id[word * 2 + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

std::vector<uint8_t> DiskIdentity::AtaIdentify(const Media &media, bool atapi) {
  std::vector<uint8_t> id(ATA_IDENTIFY_DATA_SIZE, 0);
  // Word 0: ATAPI CD-ROM (removable) or a fixed ATA disk.
  PutWord(id, 0, atapi ? 0x85C0 : 0x0040);
  PutAtaString(id, ATA_IDENTIFY_SERIAL_OFFSET, ATA_IDENTIFY_SERIAL_LENGTH, media.serial);
  // These offsets count bytes, while PutWord counts words: byte 46 is word 23 and byte 54 is word
  // 27.
  PutAtaString(id, 46, 8, "SIM1.0");
  PutAtaString(id, 54, 40, media.model);
  uint64_t sectors = media.backing ? media.backing->Size() / 512 : 0;
  if (!atapi) {
    PutWord(id, 49, 0x0300);  // LBA and DMA
    // Words 60 and 61 hold a 28-bit sector count, so a larger disk reports 0x0FFFFFFF here and its
    // full count in words 100 to 103, lowest word first.
    uint32_t lba28 = sectors > 0x0FFFFFFF ? 0x0FFFFFFF : static_cast<uint32_t>(sectors);
    PutWord(id, 60, static_cast<uint16_t>(lba28));
    PutWord(id, 61, static_cast<uint16_t>(lba28 >> 16));
    PutWord(id, 83, 0x4400);  // 48-bit addressing
    PutWord(id, 86, 0x0400);
    for (int i = 0; i < 4; ++i) PutWord(id, 100 + i, static_cast<uint16_t>(sectors >> (16 * i)));
  }
  return id;
}

DiskIdentity::DiskIdentity(Kind kind, const EFI_GUID &interface, const Media &media, UINT32 channel, UINT32 device,
                           std::vector<uint8_t> identify)
    : kind_(kind), identify_(std::move(identify)), channel_(channel), device_(device) {
  // Identify data passed in by the caller wins. NVMe and USB drives get none made up for them.
  if (identify_.empty() && (kind == Kind::Ata || kind == Kind::Atapi))
    identify_ = AtaIdentify(media, kind == Kind::Atapi);
  if (kind == Kind::Atapi || kind == Kind::Usb) {
    // Standard INQUIRY data: peripheral type, removable bit, vendor/product.
    inquiry_.assign(36, ' ');
    inquiry_[0] = kind == Kind::Atapi ? 0x05 : 0x00;
    inquiry_[1] = media.removable ? 0x80 : 0x00;
    inquiry_[2] = 0x05;
    inquiry_[3] = 0x02;
    // Additional length: the bytes that follow byte 4, so 36 - 5 = 31.
    inquiry_[4] = 31;
    inquiry_[5] = inquiry_[6] = inquiry_[7] = 0;
    std::memcpy(inquiry_.data() + 8, "SIM     ", 8);
    for (size_t i = 0; i < 16 && i < media.model.size(); ++i) inquiry_[16 + i] = static_cast<uint8_t>(media.model[i]);
    std::memcpy(inquiry_.data() + 32, "1.00", 4);
  }
  info_.proto = {interface, Inquiry, Identify, SenseData, WhichIde};
  info_.owner = this;
}

namespace {
// A null or short buffer gets the needed size back, so a caller can ask first and allocate then:
// INQUIRY with a size of 20 returns EFI_BUFFER_TOO_SMALL and sets the size to 36.
EFI_STATUS CopyOut(const std::vector<uint8_t> &from, void *data, UINT32 *size) {
  if (from.empty()) return EFI_NOT_FOUND;
  if (!size) return EFI_INVALID_PARAMETER;
  if (*size < from.size() || !data) {
    *size = static_cast<UINT32>(from.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, from.data(), from.size());
  *size = static_cast<UINT32>(from.size());
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS EFIAPI DiskIdentity::Inquiry(EFI_DISK_INFO_PROTOCOL *This, void *data, UINT32 *size) {
  return CopyOut(OwnerOf<DiskIdentity>(This)->inquiry_, data, size);
}
EFI_STATUS EFIAPI DiskIdentity::Identify(EFI_DISK_INFO_PROTOCOL *This, void *data, UINT32 *size) {
  return CopyOut(OwnerOf<DiskIdentity>(This)->identify_, data, size);
}
EFI_STATUS EFIAPI DiskIdentity::SenseData(EFI_DISK_INFO_PROTOCOL *, void *, UINT32 *, UINT8 *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DiskIdentity::WhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *channel, UINT32 *device) {
  auto *self = OwnerOf<DiskIdentity>(This);
  if (self->kind_ != Kind::Ata && self->kind_ != Kind::Atapi) return EFI_UNSUPPORTED;
  if (!channel || !device) return EFI_INVALID_PARAMETER;
  *channel = self->channel_;
  *device = self->device_;
  return EFI_SUCCESS;
}

}  // namespace sim::devices
