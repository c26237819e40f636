/*
 * Decodes a load option front to back: fixed fields, description, device path list, then whatever
 * bytes remain. Each step proves its bytes exist before reading them, and the first failure leaves
 * through Refuse with a reason. The option is built aside and stored in the result only at the
 * end, so a refused read carries no partial option, just the attributes if they were present.
 */
#include "sim/readers/load_option.h"

#include <cstring>

namespace sim::readers {
namespace {

constexpr size_t kFixedSize = 6;  // Attributes, FilePathListLength
constexpr size_t kNodeHeader = 4;
constexpr uint8_t kEndType = 0x7F;
constexpr uint8_t kEndEntire = 0xFF;
constexpr uint8_t kEndInstance = 0x01;

LoadOptionRead Refuse(LoadOptionRead read, std::string problem) {
  read.problem = std::move(problem);
  return read;
}

}  // namespace

LoadOptionRead ReadLoadOption(std::span<const uint8_t> data) {
  LoadOptionRead read;
  if (data.size() >= 4) std::memcpy(&read.attributes, data.data(), 4);
  if (data.size() < kFixedSize) return Refuse(read, "shorter than its fixed fields");
  uint16_t listLength = 0;
  std::memcpy(&listLength, data.data() + 4, 2);
  // Four bytes is the smallest list possible: a lone end node such as 7F FF 04 00.
  if (listLength < kNodeHeader) return Refuse(read, "file path list shorter than an end node");

  LoadOption option;
  option.attributes = read.attributes;
  size_t at = kFixedSize;
  bool terminated = false;
  // at never passes data.size(), so the unsigned subtraction cannot wrap. A single leftover byte
  // ends the loop unterminated.
  while (data.size() - at >= 2) {
    const char16_t c = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
    at += 2;
    if (c == 0) {
      terminated = true;
      break;
    }
    option.description.push_back(c);
  }
  if (!terminated) return Refuse(read, "description without its terminator");
  if (data.size() - at < listLength) return Refuse(read, "file path list longer than the data");

  // Node by node: every node lies inside the list, and the list ends with
  // the end-entire node of its last path.
  const uint8_t *list = data.data() + at;
  size_t used = 0;
  bool endedPath = false;
  while (used < listLength) {
    if (listLength - used < kNodeHeader) return Refuse(read, "device path node cut off by the list length");
    const uint8_t type = list[used], subType = list[used + 1];
    const size_t length = static_cast<size_t>(list[used + 2] | (list[used + 3] << 8));
    // The lower bound also guarantees progress: a length of 0 would loop forever.
    if (length < kNodeHeader || length > listLength - used) return Refuse(read, "device path node of a bad length");
    if (type == kEndType && subType != kEndEntire && subType != kEndInstance)
      return Refuse(read, "unknown end node subtype");
    // Recomputed per node, so only the last node decides.
    endedPath = type == kEndType && subType == kEndEntire;
    used += length;
  }
  if (!endedPath) return Refuse(read, "file path list does not end with an end-entire node");
  option.filePathList.assign(list, list + listLength);
  option.optionalData.assign(list + listLength, data.data() + data.size());
  read.option = std::move(option);
  return read;
}

}  // namespace sim::readers
