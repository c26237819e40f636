// Stand-ins for origin classification, Secure Boot verification, deferral
// and measurement. They keep the handler table and the driver entry in their
// final shape until the real decisions replace them one by one: every path
// is of unknown origin, nothing is deferred, verification and measurement
// allow everything.
#include "imageauth/image_policy.h"

namespace imageauth {

EFI_STATUS DeferImage(const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN, EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath,
                               void **Image, UINTN *ImageSize, BOOLEAN *BootOption) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      BootOption == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ImageMeasurementHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, BOOLEAN) {
  return EFI_SUCCESS;
}

void EFIAPI OnEndOfDxe(EFI_EVENT, void *) {}
void EFIAPI ReadyToLockCheck(EFI_EVENT, void *) {}

}  // namespace imageauth
