// Hands every image that does not come from trusted firmware to the
// platform's measured-boot driver, with the partition table of the disk it
// comes from. Measurement never refuses an image; invalid headers do.
#include "imageauth/decisions.h"
#include "uefi/protocol/block_io.h"

namespace imageauth {

namespace {

ImageMeasurementProtocol *MeasurementProtocol() {
  DecisionState &decisions = Decisions();
  if (decisions.Measurement == nullptr) {
    void *found = nullptr;
    if (!EFI_ERROR(BootServices()->LocateProtocol(&ImageMeasurementProtocolGuid, nullptr, &found))) {
      decisions.Measurement = static_cast<ImageMeasurementProtocol *>(found);
    }
  }
  return decisions.Measurement;
}

bool MeasureGptPcd() {
  DecisionState &decisions = Decisions();
  if (!decisions.PcdLocated) {
    decisions.PcdLocated = TRUE;
    void *found = nullptr;
    if (!EFI_ERROR(BootServices()->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &found))) {
      decisions.Pcd = static_cast<PCD_PROTOCOL *>(found);
    }
  }
  return decisions.Pcd != nullptr && decisions.Pcd->GetBool != nullptr &&
         decisions.Pcd->GetBool(MeasureGptPcdToken) != FALSE;
}

bool TcgPresent() {
  void *found = nullptr;
  return !EFI_ERROR(BootServices()->LocateProtocol(&EFI_TCG_PROTOCOL_GUID, nullptr, &found));
}

// Each hard-drive node in turn is made the end of the path; the first
// prefix that is a disk with block I/O and whose table the driver measures
// ends the walk.
void MeasurePartitionTable(ImageMeasurementProtocol *measurement, const EFI_DEVICE_PATH_PROTOCOL *filePath) {
  EFI_DEVICE_PATH_PROTOCOL *work = DpCloneIfWellFormed(filePath);
  if (work == nullptr) return;
  EFI_BOOT_SERVICES *bs = BootServices();
  for (EFI_DEVICE_PATH_PROTOCOL *node = work; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP) continue;
    node->Type = END_DEVICE_PATH_TYPE;
    node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    EFI_DEVICE_PATH_PROTOCOL *cursor = work;
    EFI_HANDLE disk = nullptr;
    bool measured = !EFI_ERROR(bs->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &cursor, &disk)) && disk != nullptr &&
                    !EFI_ERROR(measurement->MeasureGptTable(work));
    node->Type = MEDIA_DEVICE_PATH;
    node->SubType = MEDIA_HARDDRIVE_DP;
    if (measured) break;
  }
  PoolRelease(work);
}

}  // namespace

EFI_STATUS ImageMeasurementHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *File, void *FileBuffer, UINTN FileSize,
                                   BOOLEAN) {
  ImageMeasurementProtocol *measurement = MeasurementProtocol();
  if (measurement == nullptr) return EFI_SUCCESS;

  SetImageUnderVerification(FileBuffer, FileSize);
  ImageFacts facts;
  EFI_STATUS status = ValidateImageHeaders(ImageReadFromBuffer, FileBuffer, &facts);
  if (EFI_ERROR(status)) return status;
  if (File != nullptr && ClassifyImageOrigin(File) == ORIGIN_FIRMWARE) return EFI_SUCCESS;

  EFI_DEVICE_PATH_PROTOCOL *filePath = DpCloneIfWellFormed(File);
  if (filePath != nullptr && (MeasureGptPcd() || TcgPresent())) MeasurePartitionTable(measurement, filePath);
  measurement->MeasurePeImage(0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(FileBuffer), FileSize,
                              static_cast<UINTN>(facts.ImageAddress), facts.ImageType, 0, filePath);
  PoolRelease(filePath);
  return EFI_SUCCESS;
}

}  // namespace imageauth
