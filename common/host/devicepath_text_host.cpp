#include "common/host/devicepath_text_host.h"

#include <cstdlib>

#include "common/devicepath_text.h"
#include "common/memory_ops.h"
#include "uefi/uefi.h"

namespace common::host {
namespace pool_env {

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = std::malloc(size == 0 ? 1 : size);
  return *buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(void *buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}

// Only the pool members are ever called by the code compiled below.
EFI_BOOT_SERVICES *BootServices() {
  static EFI_BOOT_SERVICES table = [] {
    EFI_BOOT_SERVICES t{};
    t.AllocatePool = AllocatePool;
    t.FreePool = FreePool;
    return t;
  }();
  return &table;
}

inline constexpr bool DpSizeRejectsMalformed = true;

#include "common/pool_services_decl.inl"
#include "common/device_path_services_decl.inl"
#include "common/devicepath_text_decl.inl"
#include "common/pool_services.inl"
#include "common/device_path_services.inl"
#include "common/devicepath_text.inl"

}  // namespace pool_env

std::optional<std::u16string> DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path, bool displayOnly,
                                               bool allowShortcuts) {
  CHAR16 *text = pool_env::DevicePathToText(path, displayOnly ? TRUE : FALSE, allowShortcuts ? TRUE : FALSE);
  if (text == nullptr) return std::nullopt;
  std::u16string result(text);
  pool_env::PoolRelease(text);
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
