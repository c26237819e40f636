// Builds binary device paths from the UEFI node records, for the text tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace text_test {

class PathBuilder {
 public:
  // A node from its record (header filled in here) and optional trailing bytes.
  template <typename T>
  PathBuilder &Node(UINT8 type, UINT8 subType, const T &record, const std::vector<uint8_t> &tail = {}) {
    std::vector<uint8_t> node(sizeof(T));
    std::memcpy(node.data(), &record, sizeof(T));
    node.insert(node.end(), tail.begin(), tail.end());
    return Raw(type, subType, std::vector<uint8_t>(node.begin() + 4, node.end()));
  }

  // A node from its type, sub-type and the bytes after the header.
  PathBuilder &Raw(UINT8 type, UINT8 subType, const std::vector<uint8_t> &data) {
    const size_t length = data.size() + 4;
    bytes_.push_back(type);
    bytes_.push_back(subType);
    bytes_.push_back(static_cast<uint8_t>(length & 0xFF));
    bytes_.push_back(static_cast<uint8_t>(length >> 8));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }

  PathBuilder &EndInstance() { return Raw(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}); }

  // The path so far followed by the end-entire node.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> path = bytes_;
    path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return path;
  }

 private:
  std::vector<uint8_t> bytes_;
};

inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<uint8_t> &bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

inline std::vector<uint8_t> Bytes(const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  return std::vector<uint8_t>(p, p + size);
}

inline std::vector<uint8_t> Ascii(const std::string &s, bool terminated) {
  std::vector<uint8_t> v(s.begin(), s.end());
  if (terminated) v.push_back(0);
  return v;
}

inline std::vector<uint8_t> Ucs2(const std::u16string &s, bool terminated) {
  std::vector<uint8_t> v;
  for (char16_t c : s) {
    v.push_back(static_cast<uint8_t>(c & 0xFF));
    v.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminated) v.insert(v.end(), {0, 0});
  return v;
}

}  // namespace text_test
