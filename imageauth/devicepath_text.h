// imageauth's device path to text (common/devicepath_text.h), in its own pool.
#pragma once

#include "imageauth/shared_services.h"
#include "common/devicepath_text.h"

namespace imageauth {

[[nodiscard]] inline CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                              BOOLEAN AllowShortcuts) {
  return common::DevicePathToText(Services(), DevicePath, DisplayOnly, AllowShortcuts);
}

}  // namespace imageauth
