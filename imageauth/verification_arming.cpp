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

  // The slot reserved at entry makes the first registration safe; should
  // even that fail, RunAuthHandlers refuses in the handler's place.
  if (!EFI_ERROR(AddAuthHandler(ImageVerificationHandler, AUTH_VERIFY | AUTH_NEEDS_IMAGE))) {
    state.VerificationRegistered = TRUE;
    state.VerificationUnregistered = FALSE;
  } else if (!state.VerificationRegistered) {
    state.VerificationUnregistered = TRUE;
  }
}

}  // namespace imageauth
