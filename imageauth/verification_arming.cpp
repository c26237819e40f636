// Secure Boot verification starts when bootselect signals the early BDS
// point: images loaded before it are never checked against the signature
// databases.
#include "imageauth/image_policy.h"

namespace imageauth {

void EFIAPI ArmImageVerification(EFI_EVENT, void *) {
  DriverState &state = gDriverState;
  void *value = nullptr;
  UINTN size = 0;
  // A missing or unreadable "SecureBoot" leaves verification on.
  state.SecureBootState = 1;
  if (!EFI_ERROR(VarReadAlloc(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, &value)) && value != nullptr &&
      size >= 1) {
    state.SecureBootState = *static_cast<UINT8 *>(value);
  }
  PoolRelease(value);

  void *service = nullptr;
  if (EFI_ERROR(state.Services.BootServices->LocateProtocol(&SignatureServiceProtocolGuid, nullptr, &service))) {
    service = nullptr;
  }
  state.SignatureService = static_cast<SignatureServiceProtocol *>(service);

  AddAuthHandler(ImageVerificationHandler, AUTH_VERIFY | AUTH_NEEDS_IMAGE);
}

}  // namespace imageauth
