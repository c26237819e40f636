// The outside reference formatter (Debian's libefivar) behind a narrow
// interface: its headers define macros that clash with our UEFI names, so
// only efivar_reference.cpp includes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace text_test {

// efidp_format_device_path of a whole binary path; nullopt when it fails.
std::optional<std::string> EfivarFormat(const std::vector<uint8_t> &path);

}  // namespace text_test
