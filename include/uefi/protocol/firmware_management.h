// EFI_FIRMWARE_MANAGEMENT_PROTOCOL (UEFI specification, firmware update and
// reporting): the image descriptors of a device's firmware and the members
// that read, check and replace an image.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

// Lets a caller list a device's firmware images, then read, check or replace one of them.
// GetImageInfo comes first, because its descriptors supply the ImageIndex that the image members
// take and the attributes that show which operations are supported.
inline constexpr EFI_GUID EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID = MakeGuid("86C77A67-0B97-4633-A187-49104D0685C7");

inline constexpr UINT32 EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION = 4;

struct EFI_FIRMWARE_IMAGE_DEPENDENCIES {
  // Stands for a run of bytes of variable length, so sizeof this struct says nothing about how
  // long the expression is.
  UINT8 Dependencies[1];
};

struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  UINT8 ImageIndex;
  EFI_GUID ImageTypeId;
  UINT64 ImageId;
  CHAR16 *ImageIdName;
  UINT32 Version;
  CHAR16 *VersionName;
  UINTN Size;
  UINT64 AttributesSupported;
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  // Present only from the noted descriptor version on: a version 1 descriptor ends after
  // Compatibilities, at offset 88, so check DescriptorVersion before reading from here down.
  UINT32 LowestSupportedImageVersion;  // descriptor version 2
  UINT32 LastAttemptVersion;           // descriptor version 3
  UINT32 LastAttemptStatus;
  UINT64 HardwareInstance;
  EFI_FIRMWARE_IMAGE_DEPENDENCIES *Dependencies;  // descriptor version 4
};
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) == 4);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageId) == 24);
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 120);

using EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS = EFI_STATUS(EFIAPI *)(UINTN Completion);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL;

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  // Called with too small a buffer, it returns EFI_BUFFER_TOO_SMALL and the needed ImageInfoSize.
  // Step through the array by the returned DescriptorSize, not by sizeof, since the firmware may
  // use another descriptor version.
  EFI_STATUS(EFIAPI *GetImageInfo)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize, EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo,
   UINT32 *DescriptorVersion, UINT8 *DescriptorCount, UINTN *DescriptorSize, UINT32 *PackageVersion,
   CHAR16 **PackageVersionName);
  EFI_STATUS(EFIAPI *GetImage)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, void *Image, UINTN *ImageSize);
  // Progress may be null; otherwise it is called with a percentage. A returned AbortReason string
  // is the caller's to free.
  EFI_STATUS(EFIAPI *SetImage)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const void *Image, UINTN ImageSize, const void *VendorCode,
   EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason);
  EFI_STATUS(EFIAPI *CheckImage)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const void *Image, UINTN ImageSize,
   UINT32 *ImageUpdatable);
  EFI_STATUS(EFIAPI *GetPackageInfo)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT32 *PackageVersion, CHAR16 **PackageVersionName,
   UINT32 *PackageVersionNameMaxLen, UINT64 *AttributesSupported, UINT64 *AttributesSetting);
  EFI_STATUS(EFIAPI *SetPackageInfo)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, const void *Image, UINTN ImageSize, const void *VendorCode,
   UINT32 PackageVersion, const CHAR16 *PackageVersionName);
};
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL) == 48);
