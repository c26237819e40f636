// ImageMeasurementProtocol: the platform's measured-boot driver records an
// image, and the partition table of the disk it comes from, before the image
// runs. imageauth only decides what is measured and hands over the data.
//
// Its members take no interface pointer: MeasurePeImage's first and sixth
// arguments are reserved and passed as 0. The second slot is not used.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID ImageMeasurementProtocolGuid = MakeGuid("8C4C9A41-BF56-4627-9E0A-C8386D66115C");

// ImageAddress and ImageSize: the file image as loaded from its device;
// LinkTimeBase: its preferred load address; ImageType: its PE Subsystem;
// FilePath: a copy of the image's device path, or NULL.
using IMAGE_MEASUREMENT_MEASURE_PE_IMAGE = EFI_STATUS(EFIAPI *)(UINTN Reserved, EFI_PHYSICAL_ADDRESS ImageAddress,
                                                                UINTN ImageSize, UINTN LinkTimeBase, UINT16 ImageType,
                                                                UINTN Reserved2, EFI_DEVICE_PATH_PROTOCOL *FilePath);
// DiskDevicePath names a whole disk (its path ends where the partition's
// hard-drive node was).
using IMAGE_MEASUREMENT_MEASURE_GPT_TABLE = EFI_STATUS(EFIAPI *)(EFI_DEVICE_PATH_PROTOCOL *DiskDevicePath);

struct ImageMeasurementProtocol {
  IMAGE_MEASUREMENT_MEASURE_PE_IMAGE MeasurePeImage;
  void *Reserved;
  IMAGE_MEASUREMENT_MEASURE_GPT_TABLE MeasureGptTable;
};
static_assert(offsetof(ImageMeasurementProtocol, MeasurePeImage) == 0);
static_assert(offsetof(ImageMeasurementProtocol, MeasureGptTable) == 16);
static_assert(sizeof(ImageMeasurementProtocol) == 24);
