// The Security and Security2 architectural protocol members the DXE core
// calls for every image it loads.
#include "imageauth/image_policy.h"

namespace imageauth {

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL *File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = RunAuthHandlers(AUTH_STATE, AuthenticationStatus, File, nullptr, 0, FALSE);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *File,
                                     void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  // Images from trusted firmware are never deferred; everything else may
  // have to wait for the end of DXE.
  if (FileBuffer != nullptr && (File == nullptr || ClassifyImageOrigin(File) != ORIGIN_FIRMWARE)) {
    EFI_STATUS status = DeferImage(File, BootPolicy);
    if (EFI_ERROR(status)) return status;
  }
  return RunAuthHandlers(AUTH_VERIFY | AUTH_DEFER | AUTH_MEASURE | AUTH_CONNECT_POLICY, 0, File, FileBuffer, FileSize,
                         BootPolicy);
}

}  // namespace imageauth
