// The drivers' device path text compiled against a pool that counts every
// allocation and can refuse the n-th one, to check that a conversion which
// runs out of memory returns NULL and leaves nothing allocated.
#pragma once

#include <cstddef>

#include "common/devicepath_text.h"
#include "uefi/uefi.h"

namespace text_test::counting_pool {

struct PoolState {
  size_t allocations = 0;  // AllocatePool calls so far
  size_t live = 0;         // buffers not yet freed
  long failAt = -1;        // index of the allocation to refuse; -1: none
};

PoolState &State();
void Reset(long failAt = -1);

CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN displayOnly, BOOLEAN allowShortcuts);
void Release(void *buffer);

using TextAppendFunction = CHAR16 *(EFIAPI *)(common::TextBuilder *, const CHAR16 *, ...);
TextAppendFunction TextAppend();

}  // namespace text_test::counting_pool
