// Console and device connection shared by the console boot-flow steps and
// DeviceConnectProtocol.
#pragma once

#include "bootselect/core/shared_services.h"

namespace bootselect {

// Connects the device path held in the global variable Name, when it
// exists and is well formed.
void ConnectConsoleVariable(const CHAR16 *Name);
// Installs Marker (NULL interface) on the driver's image handle when Name is
// NULL or the global variable Name exists, unless some handle has it.
void MarkConsolePresent(const CHAR16 *Name, const EFI_GUID *Marker);
// Connects DevicePath one controller at a time from its start, the last one
// with Recursive; the first failure is the answer.
EFI_STATUS ConnectPathOnDemand(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN Recursive);
// Every network controller, recursively; the first success when there is one.
EFI_STATUS ConnectNetworkControllers();

// Published by the closing step, for the rest of boot services.
extern DeviceConnectProtocol gDeviceConnect;
EFI_STATUS EFIAPI ConnectDevicePathOnDemand(DeviceConnectProtocol *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                            BOOLEAN Recursive);
EFI_STATUS EFIAPI ConnectDeviceClass(DeviceConnectProtocol *This, const EFI_GUID *ClassGuid);
void InstallDeviceConnectProtocol();

}  // namespace bootselect
