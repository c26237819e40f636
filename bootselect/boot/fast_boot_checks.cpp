// The checks of the last boot device before a fast boot.
#include "bootselect/boot/fast_boot.h"

namespace bootselect {

EFI_STATUS CheckFirstBootOption() { return EFI_UNSUPPORTED; }
EFI_STATUS CheckUefiLastBootDevice() { return EFI_UNSUPPORTED; }
EFI_STATUS CheckLegacyLastBootDevice() { return EFI_UNSUPPORTED; }
BOOLEAN IsFastBootCandidatePath(const EFI_DEVICE_PATH_PROTOCOL *, FastBootPathMarks *) { return FALSE; }
EFI_STATUS FileExistsOnDevice(EFI_HANDLE, const EFI_DEVICE_PATH_PROTOCOL *) { return EFI_DEVICE_ERROR; }
BOOLEAN PathOccursIn(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) { return FALSE; }
const EFI_DEVICE_PATH_PROTOCOL *RecordedBootPath() { return nullptr; }
EFI_STATUS RecordedOptionalData(UINT32 *, const UINT8 **) { return EFI_NOT_FOUND; }
UINT16 BbsDescriptionChecksum(const BBS_TABLE *) { return 0; }

}  // namespace bootselect
