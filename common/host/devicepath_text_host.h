// Device path to text for host tools and tests: the drivers' own conversion
// (common/devicepath_text.h), run in a host pool.
#pragma once

#include <optional>
#include <string>

#include "uefi/device_path.h"

namespace common::host {

// The UEFI text form of a device path; nullopt for a NULL or malformed path.
// bootselect converts with both flags TRUE, imageauth with DisplayOnly FALSE.
std::optional<std::u16string> DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path, bool displayOnly = false,
                                               bool allowShortcuts = true);

// The same as UTF-8, for printing.
std::optional<std::string> DevicePathToUtf8(const EFI_DEVICE_PATH_PROTOCOL *path, bool displayOnly = false,
                                            bool allowShortcuts = true);

// UCS-2 to UTF-8 (characters outside the basic plane are not expected here).
std::string Utf16ToUtf8(const std::u16string &text);

}  // namespace common::host
