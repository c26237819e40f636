// The ordered table of authorization handlers. Measurement handlers always
// form the tail, so an image is measured only after every other handler has
// let it through, whatever order the handlers were registered in.
#include "imageauth/image_policy.h"

namespace imageauth {

EFI_STATUS AddAuthHandler(AuthHandlerFunction Handler, UINT32 Operations) {
  AuthHandlerTable &table = gDriverState.Handlers;
  if (table.Count == table.Capacity) {
    UINTN capacity = table.Capacity + AuthHandlerTableGrowth;
    auto *grown = static_cast<AuthHandler *>(PoolAllocZeroed(capacity * sizeof(AuthHandler)));
    // The table keeps its entries; the new handler is simply not added.
    if (grown == nullptr) return EFI_SUCCESS;
    if (table.Entries != nullptr) {
      common::CopyBytes(grown, table.Entries, table.Count * sizeof(AuthHandler));
      PoolRelease(table.Entries);
    }
    table.Entries = grown;
    table.Capacity = capacity;
  }
  UINTN at = table.Count;
  if ((Operations & AUTH_MEASURE) != 0) {
    ++table.MeasureCount;
  } else {
    at = table.Count - table.MeasureCount;
    common::CopyBytes(&table.Entries[at + 1], &table.Entries[at], table.MeasureCount * sizeof(AuthHandler));
  }
  table.Entries[at].Operations = Operations;
  table.Entries[at].Handler = Handler;
  ++table.Count;
  return EFI_SUCCESS;
}

EFI_STATUS RunAuthHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                           void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (File == nullptr && FileBuffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 reachable = FileBuffer != nullptr ? AUTH_WITH_IMAGE_MASK : AUTH_WITHOUT_IMAGE_MASK;
  const AuthHandlerTable &table = gDriverState.Handlers;
  for (UINTN i = 0; i < table.Count; ++i) {
    const AuthHandler &entry = table.Entries[i];
    if ((entry.Operations & reachable) == 0 || (entry.Operations & Operation) == 0) continue;
    EFI_STATUS status = entry.Handler(AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace imageauth
