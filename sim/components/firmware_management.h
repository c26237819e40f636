// One EFI_FIRMWARE_MANAGEMENT_PROTOCOL instance of a device's firmware, as
// the device's update driver produces it: GetImageInfo answers with one
// image descriptor of the given image type, following the two-call
// convention (EFI_BUFFER_TOO_SMALL with the size first), and hands back the
// package version name in new pool that the caller frees. The instance's
// own SetImage refuses (this platform updates nothing outside BIOS Guard)
// and records the call, so a test sees whose SetImage ran.
//
//   sim::components::FirmwareManagementModel fmp(platform, BiosImageTypeGuid);
//   fmp.Install();                      // at every boot, on a handle of its own
//   fmp.Protocol()->SetImage(...)       // the member a hook may have replaced
#pragma once

#include <string>
#include <vector>

#include "uefi/protocol/firmware_management.h"

namespace sim {
class Platform;
}

namespace sim::components {

class FirmwareManagementModel {
 public:
  FirmwareManagementModel(Platform &platform, const EFI_GUID &imageType, std::u16string packageVersionName = u"1.0");
  ~FirmwareManagementModel();
  FirmwareManagementModel(const FirmwareManagementModel &) = delete;
  FirmwareManagementModel &operator=(const FirmwareManagementModel &) = delete;

  // Publishes the protocol on a new handle with the members as produced.
  void Install();
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL *Protocol() { return &protocol_; }
  const EFI_GUID &ImageType() const { return imageType_; }
  // Whether SetImage is still the instance's own.
  bool Hooked() const { return protocol_.SetImage != OwnSetImage; }

  struct Call {
    std::string what;  // "GetImageInfo", "SetImage"
    EFI_STATUS status;
  };
  const std::vector<Call> &Calls() const { return calls_; }

 private:
  static FirmwareManagementModel *Of(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This);
  static EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize,
                                        EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo, UINT32 *DescriptorVersion,
                                        UINT8 *DescriptorCount, UINTN *DescriptorSize, UINT32 *PackageVersion,
                                        CHAR16 **PackageVersionName);
  static EFI_STATUS EFIAPI GetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, void *Image,
                                    UINTN *ImageSize);
  static EFI_STATUS EFIAPI OwnSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const void *Image,
                                       UINTN ImageSize, const void *VendorCode,
                                       EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason);
  static EFI_STATUS EFIAPI CheckImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const void *Image,
                                      UINTN ImageSize, UINT32 *ImageUpdatable);
  static EFI_STATUS EFIAPI GetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT32 *PackageVersion,
                                          CHAR16 **PackageVersionName, UINT32 *PackageVersionNameMaxLen,
                                          UINT64 *AttributesSupported, UINT64 *AttributesSetting);
  static EFI_STATUS EFIAPI SetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, const void *Image, UINTN ImageSize,
                                          const void *VendorCode, UINT32 PackageVersion,
                                          const CHAR16 *PackageVersionName);
  EFI_STATUS Note(std::string what, EFI_STATUS status);

  EFI_FIRMWARE_MANAGEMENT_PROTOCOL protocol_;  // first: This leads back to the object
  Platform &platform_;
  EFI_GUID imageType_;
  std::u16string packageVersionName_;
  std::u16string imageName_ = u"BIOS";
  std::vector<Call> calls_;
};

}  // namespace sim::components
