// The last-boot records kept for the next boot's fast-boot policy.
#include "bootselect/boot/fast_boot.h"

namespace bootselect {

void EFIAPI RecordLastBoot(EFI_EVENT, void *) {}
EFI_STATUS ResetFastBootState() { return EFI_SUCCESS; }
void ClearLastBootFailed() {}
void EFIAPI ClearLastBootFailedNotify(EFI_EVENT, void *) {}

}  // namespace bootselect
