// Boot options ranked by device class, and the platform's device filter,
// both as "Setup" asks.
#pragma once

#include "bootselect/options/boot_option_list.h"

namespace bootselect {

// Device classes: the low half of an option's Tag.
enum DeviceClass : UINT32 {
  UefiOpticalSata = 0,
  UefiOpticalUsb = 1,
  UefiHardDiskSata = 2,  // and any UEFI option not otherwise classified
  UefiHardDiskUsb = 3,
  NetworkDevice = 4,
  LegacyOpticalSata = 5,
  LegacyOpticalUsb = 6,
  LegacyHardDiskSata = 7,  // and any legacy option not otherwise classified
  LegacyUsbDisk = 8,       // hard disk or floppy
  LegacyNetwork = 9,
  BuiltInShellClass = 10,
};

UINT32 DeviceClassOf(const BootOption *Option);

// TRUE removes the device: the boot device kinds "Setup" turns off.
BOOLEAN PlatformDeviceFilter(const BootDevice *Device);

}  // namespace bootselect
