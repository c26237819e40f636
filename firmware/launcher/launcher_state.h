// The launcher stands in for the DXE dispatcher of a platform whose firmware
// volume would carry our drivers: it loads them from its own disk, then hands
// control to our BDS. Its state is one zero-initialised record.
#pragma once

#include "uefi/protocol/deferred_image_load.h"
#include "uefi/uefi.h"

namespace firmware::launcher {

inline constexpr UINTN kMaxFirmwareDeferred = 8;

struct LauncherState {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // The disk the launcher itself was loaded from; every file it loads or
  // names in a boot option lives there.
  EFI_HANDLE DiskHandle;
  EFI_DEVICE_PATH_PROTOCOL *DiskPath;
  UINTN DiskPathSize;  // without its end node
  // Number of the boot-flow step about to run, counted by the step hook.
  UINTN NextStep;
  // imageauth's deferred-image interface and its real member, which the
  // launcher's logging wrapper forwards to.
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *Deferred;
  EFI_HANDLE FirmwareDeferred[kMaxFirmwareDeferred];
  UINTN FirmwareDeferredCount;
  EFI_DEFERRED_IMAGE_INFO RealGetImageInfo;
  // The firmware's LoadImage, behind the launcher's logging wrapper.
  decltype(EFI_BOOT_SERVICES::LoadImage) RealLoadImage;
};

extern LauncherState gLauncher;

}  // namespace firmware::launcher
