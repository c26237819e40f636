/*
 * Walks a packed image execution table in memory and turns it into records that own their data.
 * Each record is cut in order into action, size, name, device path and signature bytes, and each
 * part starts where the one before it ended. A malformed name or path is noted in the result's
 * problem text but the record is still kept, while an impossible count or record size ends the
 * walk. A separate function turns the action bits into text.
 */
#include "sim/readers/image_execution_info.h"

#include <fmt/format.h>

#include <cstring>

#include "uefi/protocol/image_execution_info.h"

namespace sim::readers {
namespace {

constexpr size_t kRecordHeader = 8;     // Action, InfoSize
constexpr size_t kListHeader = 28;      // SignatureType, ListSize, HeaderSize, SignatureSize
constexpr size_t kSignatureOwner = 16;  // each entry starts with its owner GUID
constexpr uint8_t kEndType = 0x7F;
constexpr uint8_t kEndEntire = 0xFF;

uint32_t Le32(const uint8_t *p) {
  // Records are packed back to back, so a field may be unaligned; copying avoids a misaligned
  // load.
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The size of the device path at `p` within `room` bytes (end node
// included), or 0 when it runs out of room or has a node shorter than its
// header.
size_t PathSize(const uint8_t *p, size_t room) {
  size_t used = 0;
  // used never exceeds room, because each length is checked against what is left, so the unsigned
  // subtraction cannot wrap.
  while (room - used >= 4) {
    const size_t length = static_cast<size_t>(p[used + 2] | (p[used + 3] << 8));
    if (length < 4 || length > room - used) return 0;
    const bool end = p[used] == kEndType && p[used + 1] == kEndEntire;
    used += length;
    if (end) return used;
  }
  return 0;
}

void ReadFirstSignature(ExecutionRecord &record) {
  const std::vector<uint8_t> &s = record.signature;
  if (s.size() < kListHeader) return;
  EFI_GUID type;
  std::memcpy(&type, s.data(), sizeof(type));
  record.signatureType = type;
  // Held in 64 bits so that the sums below cannot wrap, whatever the 32-bit fields contain.
  const uint64_t headerSize = Le32(s.data() + 20), signatureSize = Le32(s.data() + 24);
  if (signatureSize < kSignatureOwner) return;
  const uint64_t first = kListHeader + headerSize;
  if (first + signatureSize > s.size()) return;
  // With a header size of 0 and a signature size of 48, the entry starts at 28 and the data kept
  // is bytes 44 to 75, 32 bytes after the owner GUID.
  record.firstSignatureData.assign(s.begin() + static_cast<ptrdiff_t>(first + kSignatureOwner),
                                   s.begin() + static_cast<ptrdiff_t>(first + signatureSize));
}

}  // namespace

ExecutionTable ReadExecutionTable(const void *table) {
  ExecutionTable out;
  if (table == nullptr) return out;
  const auto *bytes = static_cast<const uint8_t *>(table);
  UINTN count = 0;
  std::memcpy(&count, bytes, sizeof(count));
  if (count > kMaxExecutionRecords) {
    out.problem = fmt::format("{} records claimed", count);
    return out;
  }
  const uint8_t *at = bytes + sizeof(UINTN);
  for (UINTN i = 0; i < count; ++i) {
    ExecutionRecord record;
    record.action = Le32(at);
    const uint32_t infoSize = Le32(at + 4);
    // A smaller size would make infoSize - pos wrap below, and a size of 0 would never advance to
    // the next record.
    if (infoSize < kRecordHeader) {
      out.problem = fmt::format("record {} has InfoSize {}", i, infoSize);
      return out;
    }
    size_t pos = kRecordHeader;
    bool named = false;
    while (infoSize - pos >= 2) {
      const char16_t c = static_cast<char16_t>(at[pos] | (at[pos + 1] << 8));
      pos += 2;
      if (c == 0) {
        named = true;
        break;
      }
      record.name.push_back(c);
    }
    if (!named) {
      out.problem = fmt::format("record {}: name without its terminator", i);
    } else if (const size_t path = PathSize(at + pos, infoSize - pos); path == 0) {
      out.problem = fmt::format("record {}: malformed device path", i);
    } else {
      record.devicePath.assign(at + pos, at + pos + path);
      record.signature.assign(at + pos + path, at + infoSize);
      ReadFirstSignature(record);
    }
    out.records.push_back(std::move(record));
    // The step relies on InfoSize alone, so a bad name or path does not lose the records after it.
    // A later problem replaces the earlier text.
    at += infoSize;
  }
  return out;
}

std::string ExecutionActionName(uint32_t action) {
  static const std::pair<uint32_t, const char *> names[] = {
      {EFI_IMAGE_EXECUTION_AUTH_UNTESTED, "AUTH_UNTESTED"},
      {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, "AUTH_SIG_FAILED"},
      {EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED, "AUTH_SIG_PASSED"},
      {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND, "AUTH_SIG_NOT_FOUND"},
      {EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, "AUTH_SIG_FOUND"},
      {EFI_IMAGE_EXECUTION_POLICY_FAILED, "POLICY_FAILED"}};
  // Fallback for values missing from the list: 6 gives "ACTION_6".
  std::string name = fmt::format("ACTION_{}", action & EFI_IMAGE_EXECUTION_AUTHENTICATION);
  for (const auto &[value, text] : names)
    if ((action & EFI_IMAGE_EXECUTION_AUTHENTICATION) == value) name = text;
  if (action & EFI_IMAGE_EXECUTION_INITIALIZED) name += "|INITIALIZED";
  return name;
}

}  // namespace sim::readers
