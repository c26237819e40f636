// Memory type information: at the checkpoint, this boot's memory use per type
// is compared with the bins it started with, and larger bins are stored for
// the next boot.
#pragma once

#include "bootselect/core/shared_services.h"

namespace bootselect {

// One bin under comparison: its size from the HOB (Previous), this boot's
// use (Current) and the size to store (Next).
struct MemoryTypeWork {
  UINT32 Type;
  UINT32 Previous;
  UINT32 Current;
  UINT32 Next;
};

// Fills Next for Count entries; TRUE when a bin changed and the new bins fit
// the budget of half the volatile system memory.
BOOLEAN ComputeMemoryTypeBins(MemoryTypeWork *Work, UINTN Count);

// Compares and stores the bins once per boot. *ResetNeeded is TRUE when the
// first boot with an empty store changed a runtime-relevant bin and the
// platform wants a reset for it.
void UpdateMemoryTypeInformation(BOOLEAN *ResetNeeded);

// The checkpoint notification (legacy boot or MemoryCheckpointSignalGuid).
void EFIAPI MemoryTypeCheckpoint(EFI_EVENT Event, void *Context);

}  // namespace bootselect
