// The platform's measured-boot driver on the host: ImageMeasurementProtocol
// (zynboot/image_measurement.h) recording what it was asked to measure.
//
//   sim::ImageMeasurementDriver measured;
//   measured.Install(platform.BootServices());
//   ... load images ...
//   measured.Events()   // in call order: PE images and partition tables
//
// MeasureGptTable behaves as the real driver does: it finds the disk's
// block I/O by the path, reads the GPT header at LBA 1 and measures the
// table only when the signature is there (EFI_NOT_FOUND without a disk,
// EFI_UNSUPPORTED without a GPT, EFI_DEVICE_ERROR when the read fails). A
// host knob makes it fail for chosen disks, as a broken TPM would.
//
// The protocol's members carry no interface pointer, so the installed
// instance is the one the thunks reach: one driver per boot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uefi/tables.h"
#include "zynboot/image_measurement.h"

namespace sim {

struct MeasurementEvent {
  enum class Kind { PeImage, GptTable };
  Kind kind = Kind::PeImage;
  std::string path;  // device path text: the image's file path or the disk
  // PeImage.
  uint64_t imageAddress = 0;
  uint64_t imageSize = 0;
  uint64_t linkTimeBase = 0;
  uint16_t imageType = 0;
  bool hadPath = false;
  // GptTable.
  EFI_STATUS status = EFI_SUCCESS;  // what the driver answered
  EFI_GUID diskGuid{};
  uint32_t partitionEntries = 0;
};

class ImageMeasurementDriver {
 public:
  ImageMeasurementDriver();
  ~ImageMeasurementDriver();
  ImageMeasurementDriver(const ImageMeasurementDriver &) = delete;
  ImageMeasurementDriver &operator=(const ImageMeasurementDriver &) = delete;

  // Installs the protocol on a new handle. Its calls are in the platform
  // trace as component:ImageMeasurement.<call>.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);
  ImageMeasurementProtocol *Protocol() { return &protocol_; }

  // A status to answer for partition tables of disks whose path text
  // contains `pathPart`, instead of measuring them.
  void FailGptTablesOf(std::string pathPart, EFI_STATUS status = EFI_DEVICE_ERROR);

  const std::vector<MeasurementEvent> &Events() const { return events_; }

 private:
  static EFI_STATUS EFIAPI MeasurePeImage(UINTN reserved, EFI_PHYSICAL_ADDRESS imageAddress, UINTN imageSize,
                                          UINTN linkTimeBase, UINT16 imageType, UINTN reserved2,
                                          EFI_DEVICE_PATH_PROTOCOL *filePath);
  static EFI_STATUS EFIAPI MeasureGptTable(EFI_DEVICE_PATH_PROTOCOL *diskDevicePath);
  EFI_STATUS ReadGptHeader(EFI_DEVICE_PATH_PROTOCOL *disk, MeasurementEvent &event);

  ImageMeasurementProtocol protocol_{};
  std::vector<std::pair<std::string, EFI_STATUS>> gptFailures_;
  std::vector<MeasurementEvent> events_;
};

}  // namespace sim
