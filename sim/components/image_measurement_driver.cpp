/*
 * Records requests to measure images and partition tables, without hashing anything. Install makes
 * the object the one that the static members reach through gInstalled. MeasurePeImage stores what
 * it was told about the image and doesn't read it; MeasureGptTable takes a configured failure or
 * lets ReadGptHeader fetch the header from the disk. A partition table request lands in events_
 * even when it fails, while an image request without an address or size only reaches the trace.
 */
#include "sim/components/image_measurement_driver.h"

#include <cstring>

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/core/device_path_util.h"
#include "sim/platform.h"
#include "uefi/protocol/block_io.h"

namespace sim {

namespace {

ImageMeasurementDriver *gInstalled = nullptr;

constexpr char GptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// GPT header fields used (UEFI 2.10, section 5.3.2).
constexpr size_t GptDiskGuidOffset = 56;
constexpr size_t GptEntryCountOffset = 80;

}  // namespace

ImageMeasurementDriver::ImageMeasurementDriver() {
  protocol_.MeasurePeImage = MeasurePeImage;
  protocol_.Reserved = nullptr;
  protocol_.MeasureGptTable = MeasureGptTable;
}

ImageMeasurementDriver::~ImageMeasurementDriver() {
  // Only the current instance clears the pointer, so destroying an older one doesn't cut off its
  // successor.
  if (gInstalled == this) gInstalled = nullptr;
}

EFI_STATUS ImageMeasurementDriver::Install(EFI_BOOT_SERVICES *bootServices) {
  // Set before the protocol is published, so a notification that calls a member straight away
  // already finds the instance.
  gInstalled = this;
  EFI_HANDLE handle = nullptr;
  return bootServices->InstallProtocolInterface(&handle, &ImageMeasurementProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &protocol_);
}

void ImageMeasurementDriver::FailGptTablesOf(std::string pathPart, EFI_STATUS status) {
  gptFailures_.emplace_back(std::move(pathPart), status);
}

EFI_STATUS EFIAPI ImageMeasurementDriver::MeasurePeImage(UINTN, EFI_PHYSICAL_ADDRESS imageAddress, UINTN imageSize,
                                                         UINTN linkTimeBase, UINT16 imageType, UINTN,
                                                         EFI_DEVICE_PATH_PROTOCOL *filePath) {
  if (gInstalled == nullptr) return EFI_NOT_READY;
  if (imageAddress == 0 || imageSize == 0) {
    components::RecordCall("ImageMeasurement", "MeasurePeImage", "no image", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  MeasurementEvent event;
  event.kind = MeasurementEvent::Kind::PeImage;
  event.path = filePath != nullptr ? dp::ToText(filePath) : "";
  // Tells a null filePath from a path whose text is empty.
  event.hadPath = filePath != nullptr;
  event.imageAddress = imageAddress;
  event.imageSize = imageSize;
  event.linkTimeBase = linkTimeBase;
  event.imageType = imageType;
  gInstalled->events_.push_back(event);
  components::RecordCall("ImageMeasurement", "MeasurePeImage",
                         fmt::format("{} 0x{:X}+0x{:X}", event.path, imageAddress, imageSize), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS ImageMeasurementDriver::ReadGptHeader(EFI_DEVICE_PATH_PROTOCOL *disk, MeasurementEvent &event) {
  // Through the table as it is now: drivers replace its members.
  EFI_BOOT_SERVICES *bs = Platform::Current().SystemTable()->BootServices;
  EFI_DEVICE_PATH_PROTOCOL *cursor = disk;
  EFI_HANDLE handle = nullptr;
  // LocateDevicePath settles for the closest handle and moves cursor past the part it matched. If
  // anything is left before the end node, the match was only a parent of the disk asked for.
  if (EFI_ERROR(bs->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &cursor, &handle)) || !dp::IsEnd(cursor)) {
    return EFI_NOT_FOUND;
  }
  void *interface = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &interface))) return EFI_NOT_FOUND;
  auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(interface);
  // The fields read below end at byte 84 (80 plus 4), so a block of 92 bytes or more holds them.
  if (blockIo->Media == nullptr || !blockIo->Media->MediaPresent || blockIo->Media->BlockSize < 92) {
    return EFI_UNSUPPORTED;
  }
  std::vector<uint8_t> block(blockIo->Media->BlockSize);
  // ReadBlocks wants a whole number of blocks; the buffer is exactly one.
  if (EFI_ERROR(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 1, block.size(), block.data()))) {
    return EFI_DEVICE_ERROR;
  }
  if (std::memcmp(block.data(), GptSignature, sizeof(GptSignature)) != 0) return EFI_UNSUPPORTED;
  std::memcpy(&event.diskGuid, block.data() + GptDiskGuidOffset, sizeof(event.diskGuid));
  std::memcpy(&event.partitionEntries, block.data() + GptEntryCountOffset, sizeof(event.partitionEntries));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ImageMeasurementDriver::MeasureGptTable(EFI_DEVICE_PATH_PROTOCOL *diskDevicePath) {
  ImageMeasurementDriver *self = gInstalled;
  if (self == nullptr) return EFI_NOT_READY;
  if (diskDevicePath == nullptr) return EFI_INVALID_PARAMETER;
  MeasurementEvent event;
  event.kind = MeasurementEvent::Kind::GptTable;
  event.path = dp::ToText(diskDevicePath);
  std::optional<EFI_STATUS> forced;
  // There is no break, so when several path parts match, the one added last wins.
  for (const auto &[part, status] : self->gptFailures_) {
    if (event.path.find(part) != std::string::npos) forced = status;
  }
  // A forced status skips the disk altogether; diskGuid and partitionEntries then stay zero, as
  // they do when the read fails.
  event.status = forced ? *forced : self->ReadGptHeader(diskDevicePath, event);
  self->events_.push_back(event);
  components::RecordCall("ImageMeasurement", "MeasureGptTable", event.path, event.status);
  return event.status;
}

}  // namespace sim
