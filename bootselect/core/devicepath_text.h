// bootselect's device path to text (common/devicepath_text.h), in its own pool.
#pragma once

#include "bootselect/core/shared_services.h"
#include "common/devicepath_text.h"

namespace bootselect {

[[nodiscard]] inline CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                              BOOLEAN AllowShortcuts) {
  return common::DevicePathToText(Services(), DevicePath, DisplayOnly, AllowShortcuts);
}

}  // namespace bootselect
