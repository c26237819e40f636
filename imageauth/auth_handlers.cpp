// The ordered table of authorization handlers. Measurement handlers always
// form the tail, so an image is measured only after every other handler has
// let it through, whatever order the handlers were registered in.
#include "imageauth/image_policy.h"

namespace imageauth {

EFI_STATUS ReserveAuthHandlers(UINTN Count) {
  AuthHandlerTable &table = gDriverState.Handlers;
  if (table.Capacity - table.Count >= Count) return EFI_SUCCESS;
  UINTN capacity = table.Capacity;
  while (capacity - table.Count < Count) capacity += AuthHandlerTableGrowth;
  auto *grown = static_cast<AuthHandler *>(
      PoolResize(table.Count * sizeof(AuthHandler), capacity * sizeof(AuthHandler), table.Entries));
  // The table keeps its entries.
  if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
  table.Entries = grown;
  table.Capacity = capacity;
  return EFI_SUCCESS;
}

EFI_STATUS AddAuthHandler(AuthHandlerFunction Handler, UINT32 Operations) {
  AuthHandlerTable &table = gDriverState.Handlers;
  EFI_STATUS status = ReserveAuthHandlers(1);
  if (EFI_ERROR(status)) return status;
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
  // A verification handler that could not be registered is no reason to let
  // images through: the images it would have verified are refused in its
  // place, just before measurement.
  const bool standIn = gDriverState.VerificationUnregistered && FileBuffer != nullptr && (Operation & AUTH_VERIFY) != 0;
  for (UINTN i = 0; i <= table.Count; ++i) {
    if (standIn && i == table.Count - table.MeasureCount) {
      EFI_STATUS status = RefuseUnverifiedImage(File, FileBuffer, FileSize);
      if (EFI_ERROR(status)) return status;
    }
    if (i == table.Count) break;
    const AuthHandler &entry = table.Entries[i];
    if ((entry.Operations & reachable) == 0 || (entry.Operations & Operation) == 0) continue;
    EFI_STATUS status = entry.Handler(AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace imageauth
