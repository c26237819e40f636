/*
 * Formats a binary device path with libefivar in two passes: first with no buffer to learn the
 * length, then into one of that size plus a terminator. A negative result from either pass gives
 * nullopt.
 */
#include "efivar_reference.h"

// The library's headers declare C functions without saying so.
extern "C" {
#include <efivar/efivar.h>
#include <efivar/efivar-dp.h>
}

namespace text_test {

std::optional<std::string> EfivarFormat(const std::vector<uint8_t> &path) {
  const auto *dp = reinterpret_cast<const_efidp>(path.data());
  const ssize_t limit = static_cast<ssize_t>(path.size());
  const ssize_t need = efidp_format_device_path(nullptr, 0, dp, limit);
  if (need < 0) return std::nullopt;
  std::vector<char> buffer(static_cast<size_t>(need) + 1, 0);
  if (efidp_format_device_path(buffer.data(), buffer.size(), dp, limit) < 0) return std::nullopt;
  return std::string(buffer.data());
}

}  // namespace text_test
