/*
 * Runs the drivers' device path conversion on the host and returns the text as standard strings.
 * One process-wide pool supplies the context, and the converted text is copied out of it before
 * being released. The UTF-8 form re-encodes the UTF-16 result, so a failed conversion reaches the
 * caller as nullopt from either function.
 */
#include "common/host/devicepath_text_host.h"

#include "common/devicepath_text.h"
#include "common/host/host_pool.h"
#include "common/pool_services.h"

namespace common::host {
namespace {

// The conversion's pool for the whole process; each text is released at
// once, so the pool holds nothing between calls.
HostPool &TextPool() {
  // Built on the first call, it then keeps one of the HostPool slots until the process exits.
  static HostPool pool;
  return pool;
}

}  // namespace

std::optional<std::u16string> DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path, bool displayOnly,
                                               bool allowShortcuts) {
  const SharedContext context = TextPool().Context();
  CHAR16 *text = common::DevicePathToText(context, path, displayOnly ? TRUE : FALSE, allowShortcuts ? TRUE : FALSE);
  if (text == nullptr) return std::nullopt;
  // The copy reads up to the NUL and has to precede the release, which frees text.
  std::u16string result(text);
  PoolRelease(context, text);
  return result;
}

std::string Utf16ToUtf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    const unsigned v = c;
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
    } else if (v < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (v >> 6)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
      // U+20AC takes this branch: 0xE0|2, 0x80|2, 0x80|0x2C give E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (v >> 12)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> DevicePathToUtf8(const EFI_DEVICE_PATH_PROTOCOL *path, bool displayOnly,
                                            bool allowShortcuts) {
  auto text = DevicePathToText(path, displayOnly, allowShortcuts);
  if (!text) return std::nullopt;
  return Utf16ToUtf8(*text);
}

}  // namespace common::host
