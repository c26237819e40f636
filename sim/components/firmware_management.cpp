/*
 * Answers firmware management calls from fixed data and keeps a log of them. The protocol's
 * members are static functions, so each one first turns This back into its object through Of,
 * which searches the list that the constructor and destructor maintain, and then ends in Note,
 * which stores the call and passes the status through. Only GetImageInfo hands out data; the other
 * members answer EFI_UNSUPPORTED. The object must outlive the use of the protocol, because the
 * handle points into the object.
 */
#include "sim/components/firmware_management.h"

#include <algorithm>

#include "sim/platform.h"

namespace sim::components {

namespace {

// Every instance of the machine, so a call with a foreign This is caught.
std::vector<FirmwareManagementModel *> gInstances;

}  // namespace

FirmwareManagementModel::FirmwareManagementModel(Platform &platform, const EFI_GUID &imageType,
                                                 std::u16string packageVersionName)
    : protocol_{GetImageInfo, GetImage, OwnSetImage, CheckImage, GetPackageInfo, SetPackageInfo},
      platform_(platform),
      imageType_(imageType),
      packageVersionName_(std::move(packageVersionName)) {
  // Of compares against this address, so the object has to stay where it was built.
  gInstances.push_back(this);
}

FirmwareManagementModel::~FirmwareManagementModel() { std::erase(gInstances, this); }

void FirmwareManagementModel::Install() {
  // The protocol structure lives as long as the object, so a SetImage hook from an earlier boot
  // would still be in it; the own member is put back before the handle is published.
  protocol_.SetImage = OwnSetImage;
  platform_.AddHandle({{EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, &protocol_}});
}

// Compares addresses only and never reads through This, so a null or foreign pointer ends in
// nullptr and, when a platform is current, a misuse report.
FirmwareManagementModel *FirmwareManagementModel::Of(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This) {
  for (FirmwareManagementModel *m : gInstances)
    if (This == &m->protocol_) return m;
  if (Platform *p = Platform::CurrentOrNull())
    p->ReportMisuse("EFI_FIRMWARE_MANAGEMENT_PROTOCOL called with a foreign This");
  return nullptr;
}

// Returns the status it was given, so a member can log and answer in one expression. Calls with a
// foreign This never get here and are missing from calls_.
EFI_STATUS FirmwareManagementModel::Note(std::string what, EFI_STATUS status) {
  calls_.push_back({what, status});
  platform_.Record("FirmwareManagement", what, status);
  return status;
}

EFI_STATUS EFIAPI FirmwareManagementModel::GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize,
                                                        EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo,
                                                        UINT32 *DescriptorVersion, UINT8 *DescriptorCount,
                                                        UINTN *DescriptorSize, UINT32 *PackageVersion,
                                                        CHAR16 **PackageVersionName) {
  auto *self = Of(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (ImageInfoSize == nullptr) return self->Note("GetImageInfo", EFI_INVALID_PARAMETER);
  // The size is checked before the other pointers, so a caller may first pass size 0 and null for
  // the rest and still learn the size it needs.
  if (*ImageInfoSize < sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)) {
    *ImageInfoSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
    return self->Note("GetImageInfo", EFI_BUFFER_TOO_SMALL);
  }
  if (ImageInfo == nullptr || DescriptorVersion == nullptr || DescriptorCount == nullptr || DescriptorSize == nullptr ||
      PackageVersion == nullptr)
    return self->Note("GetImageInfo", EFI_INVALID_PARAMETER);
  *ImageInfoSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  *ImageInfo = {};
  ImageInfo->ImageIndex = 1;
  ImageInfo->ImageTypeId = self->imageType_;
  ImageInfo->ImageId = 1;
  // Points into the instance's own string, so the caller must not free it, unlike the package
  // version name below.
  ImageInfo->ImageIdName = self->imageName_.data();
  ImageInfo->Version = 1;
  *DescriptorVersion = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  *DescriptorCount = 1;
  *DescriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  *PackageVersion = 1;
  if (PackageVersionName != nullptr) {
    // The count includes the terminating null: the default u"1.0" takes (3 + 1) * 2 = 8 bytes.
    const UINTN bytes = (self->packageVersionName_.size() + 1) * sizeof(CHAR16);
    void *name = nullptr;
    if (self->platform_.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, bytes, &name) != EFI_SUCCESS)
      return self->Note("GetImageInfo", EFI_OUT_OF_RESOURCES);
    std::copy_n(self->packageVersionName_.c_str(), self->packageVersionName_.size() + 1, static_cast<CHAR16 *>(name));
    *PackageVersionName = static_cast<CHAR16 *>(name);
  }
  return self->Note("GetImageInfo", EFI_SUCCESS);
}

EFI_STATUS EFIAPI FirmwareManagementModel::GetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8, void *, UINTN *) {
  auto *self = Of(This);
  return self ? self->Note("GetImage", EFI_UNSUPPORTED) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FirmwareManagementModel::OwnSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8, const void *,
                                                       UINTN, const void *,
                                                       EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS, CHAR16 **) {
  auto *self = Of(This);
  return self ? self->Note("SetImage", EFI_UNSUPPORTED) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FirmwareManagementModel::CheckImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8, const void *,
                                                      UINTN, UINT32 *) {
  auto *self = Of(This);
  return self ? self->Note("CheckImage", EFI_UNSUPPORTED) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FirmwareManagementModel::GetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT32 *, CHAR16 **,
                                                          UINT32 *, UINT64 *, UINT64 *) {
  auto *self = Of(This);
  return self ? self->Note("GetPackageInfo", EFI_UNSUPPORTED) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FirmwareManagementModel::SetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, const void *, UINTN,
                                                          const void *, UINT32, const CHAR16 *) {
  auto *self = Of(This);
  return self ? self->Note("SetPackageInfo", EFI_UNSUPPORTED) : EFI_INVALID_PARAMETER;
}

}  // namespace sim::components
