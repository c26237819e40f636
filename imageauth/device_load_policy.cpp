// bootselect's per-device load policy, reached only through the protocol it
// publishes: the two drivers never link to each other.
#include "imageauth/image_policy.h"

namespace imageauth {

EFI_STATUS DeviceLoadPolicyHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *File, void *, UINTN, BOOLEAN) {
  if (File == nullptr) return EFI_SUCCESS;
  DriverState &state = gDriverState;
  if (state.DeviceLoadPolicy == nullptr) {
    void *protocol = nullptr;
    // Not there yet: no objection, and the next request looks again.
    if (EFI_ERROR(state.Services.BootServices->LocateProtocol(&DeviceLoadPolicyProtocolGuid, nullptr, &protocol)) ||
        protocol == nullptr) {
      return EFI_SUCCESS;
    }
    state.DeviceLoadPolicy = static_cast<DeviceLoadPolicyProtocol *>(protocol);
  }
  INT32 value = 0;
  EFI_STATUS status = state.DeviceLoadPolicy->GetDevicePolicy(state.DeviceLoadPolicy, File, &value);
  return !EFI_ERROR(status) && value == 1 ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

}  // namespace imageauth
