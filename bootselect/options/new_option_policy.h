// Placement of new boot options: the first-boot device-type order and the
// "NewOptionPolicy" placement of the options the OS loader scan creates.
#pragma once

#include "bootselect/options/boot_option_list.h"

namespace bootselect {

// Drops Path from the new loader options the scan registered, so a
// released path's address that the pool hands out again is not taken for
// the option it belonged to.
void ForgetNewBootOptionPath(const EFI_DEVICE_PATH_PROTOCOL *Path);

// One row of the device-type order codes.
struct DeviceTypeCode {
  UINT8 Code;
  UINT16 DeviceType;  // the BBS device type, or a UEFI class value
  UINT8 Connection;   // messaging-node subtype the device is attached through
  UINT8 Position;     // channel position or port
};
inline constexpr UINT8 AnyConnection = 0xFF;
inline constexpr UINT8 AnyPosition = 0xFF;
inline constexpr UINT16 ShellDeviceTypeCode = 0x46;

// The row of Code; NULL for a code the table does not list.
const DeviceTypeCode *FindDeviceTypeCode(UINT16 Code);

}  // namespace bootselect
