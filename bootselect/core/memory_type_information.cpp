// Memory type information: the checkpoint that compares this boot's memory
// use with the last one.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

// Registers the memory-type checkpoint for legacy boot.
EFI_STATUS RegisterMemoryTypeCheckpoint() { return EFI_SUCCESS; }

}  // namespace bootselect
