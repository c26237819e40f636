// DeviceLoadPolicyProtocol and BootResetRequestProtocol: the two vendor
// protocols bootselect publishes at entry for other firmware components.
#pragma once

#include "bootselect/core/shared_services.h"

namespace bootselect {

extern DeviceLoadPolicyProtocol gDeviceLoadPolicy;
extern BootResetRequestProtocol gBootResetRequest;

EFI_STATUS EFIAPI GetDevicePolicy(DeviceLoadPolicyProtocol *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                  INT32 *Value);
EFI_STATUS EFIAPI SetDevicePolicy(DeviceLoadPolicyProtocol *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                  INT32 Value);
EFI_STATUS EFIAPI SetClassDefault(DeviceLoadPolicyProtocol *This, const EFI_GUID *ClassGuid, INT32 Value);
EFI_STATUS EFIAPI RequestReset();

}  // namespace bootselect
