// The BIOS Guard paths of FlashInterface: writes and erases handed to the
// BIOS Guard flash service in system management mode, each executed,
// retried and verified by reading the flash back through the part.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

namespace {

constexpr UINT32 Attempts = 3;

// The service queues the request; BgExecute carries it out. A failed
// execution is given one more request and execution.
EFI_STATUS ExecuteWrite(BiosGuardFlashService *service, UINT32 linear, UINT32 length, UINT8 *data) {
  EFI_STATUS status = service->BgWrite(service, linear, length, data);
  if (EFI_ERROR(status)) return status;
  if (!EFI_ERROR(service->BgExecute(service, FALSE))) return EFI_SUCCESS;
  status = service->BgWrite(service, linear, length, data);
  if (EFI_ERROR(status)) return status;
  return service->BgExecute(service, FALSE);
}

EFI_STATUS ExecuteErase(BiosGuardFlashService *service, UINT32 linear) {
  service->BgErase(service, linear);
  EFI_STATUS status = service->BgExecute(service, FALSE);
  if (!EFI_ERROR(status)) return status;
  service->BgErase(service, linear);
  return service->BgExecute(service, FALSE);
}

// Reads Length bytes at Linear back through the part and compares them with
// Expected (NULL: erased, all 0xFF). Without a part nothing can be read back.
BOOLEAN ReadsBack(UINT32 linear, const UINT8 *expected, UINT32 length) {
  FlashPartOps *part = Spi().PartOps;
  if (part == nullptr) return FALSE;
  UINT8 chunk[spi::DataSize];
  UINT32 offset = 0;
  while (offset < length) {
    UINT32 step = length - offset < spi::DataSize ? length - offset : spi::DataSize;
    UINT32 remaining = step;
    while (remaining != 0) {
      UINT32 done = step - remaining;
      EFI_STATUS read = part->ReadChunk(linear + offset + done, chunk + done, &remaining, FALSE);
      if (EFI_ERROR(read) || read == 0) return FALSE;
    }
    for (UINT32 i = 0; i < step; ++i) {
      if (chunk[i] != (expected != nullptr ? expected[offset + i] : 0xFF)) return FALSE;
    }
    offset += step;
  }
  return TRUE;
}

BOOLEAN Translate(UINTN address, BOOLEAN isMemoryAddress, UINT32 *linear) {
  *linear = static_cast<UINT32>(address);
  return !isMemoryAddress || !EFI_ERROR(TranslateToFlashAddress(address, linear));
}

// The whole request must end at or below the highest region limit.
BOOLEAN FitsBelowHighestLimit(UINT32 linear, UINT32 length) {
  if (!BiosRegionCacheFilled()) FillBiosRegionCache();
  return static_cast<UINT64>(linear) + length - 1 <= Spi().HighestLimit;
}

}  // namespace

BOOLEAN InProtectedRange(UINT32 Linear) {
  const SpiFlashState &s = Spi();
  if (s.ProtectedRanges == nullptr) return FALSE;
  for (UINTN i = 0; i <= s.ProtectedRangeCount; ++i) {
    if (s.ProtectedRanges[2 * i] <= Linear && Linear < s.ProtectedRanges[2 * i + 1]) return TRUE;
  }
  return FALSE;
}

BOOLEAN BiosGuardServiceAvailable() {
  SpiFlashState &s = Spi();
  if (s.Smst == nullptr) return FALSE;
  if (s.BgService != nullptr) return TRUE;
  void *interface = nullptr;
  if (EFI_ERROR(s.Smst->SmmLocateProtocol(&BiosGuardFlashServiceGuid, nullptr, &interface))) return FALSE;
  s.BgService = static_cast<BiosGuardFlashService *>(interface);
  return s.BgService != nullptr;
}

BOOLEAN BiosGuardWrite(UINTN Address, UINT8 *Data, UINT32 *Length, BOOLEAN IsMemoryAddress) {
  SpiFlashState &s = Spi();
  if (Data == nullptr || Length == nullptr || s.BgService == nullptr) return FALSE;
  UINT32 linear = 0;
  if (!Translate(Address, IsMemoryAddress, &linear)) return FALSE;
  if (*Length == 0) return TRUE;
  if (!FitsBelowHighestLimit(linear, *Length)) return FALSE;
  for (UINT32 attempt = 0; attempt < Attempts; ++attempt) {
    if (EFI_ERROR(ExecuteWrite(s.BgService, linear, *Length, Data))) return FALSE;
    InvalidateWindowCopy(linear, *Length, s.EntryBiosBase, s.EntryBiosLimit);
    if (ReadsBack(linear, Data, *Length)) {
      *Length = 0;
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS BiosGuardErase(UINTN Address, UINT32 Length, BOOLEAN IsMemoryAddress) {
  SpiFlashState &s = Spi();
  if (Length == 0) return EFI_SUCCESS;
  if (s.BgService == nullptr) return EFI_NOT_READY;
  if (Length % InterfaceBlockSize != 0 || Address % InterfaceBlockSize != 0) return EFI_INVALID_PARAMETER;
  UINT32 first = 0;
  if (!Translate(Address, IsMemoryAddress, &first)) return EFI_INVALID_PARAMETER;
  if (!FitsBelowHighestLimit(first, Length)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  for (UINT32 offset = 0; offset < Length; offset += InterfaceBlockSize) {
    UINT32 linear = 0;
    if (!Translate(Address + offset, IsMemoryAddress, &linear)) return EFI_INVALID_PARAMETER;
    BOOLEAN erased = FALSE;
    for (UINT32 attempt = 0; attempt < Attempts && !erased; ++attempt) {
      status = ExecuteErase(s.BgService, linear);
      InvalidateWindowCopy(linear, InterfaceBlockSize, s.EntryBiosBase, s.EntryBiosLimit);
      erased = ReadsBack(linear, nullptr, InterfaceBlockSize);
    }
    if (!erased) return EFI_DEVICE_ERROR;
  }
  return status;
}

}  // namespace bootselect
