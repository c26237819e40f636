// The small boot-flow steps before the consoles: the early-BDS signal, the
// root-bridge connections, End of DXE, the deferred images and the two
// console progress codes.
#include "bootselect/core/boot_flow.h"
#include "uefi/protocol/deferred_image_load.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/protocol/smm_ready_to_lock.h"

namespace bootselect {

namespace {

// Connects drivers to each PCI root bridge without recursion, so devices below the bridges get no
// drivers from this call. A system without root bridges and a failed connection are both passed
// over, which is why the two steps calling this report success regardless.
void ConnectEveryRootBridge() {
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &count, &handles))) {
    return;
  }
  for (UINTN i = 0; i < count; ++i) bs->ConnectController(handles[i], nullptr, nullptr, FALSE);
  PoolRelease(handles);
}

}  // namespace

EFI_STATUS EmptyFirstStep() { return EFI_SUCCESS; }

EFI_STATUS SignalEarlyBds() {
  ReportProgressCode(ProgressBdsPhase);
  // imageauth arms Secure Boot verification on this signal.
  SignalProtocolOnce(&EarlyBdsSignalGuid);
  return EFI_SUCCESS;
}

EFI_STATUS EmptyStepAfterEarlyBds() { return EFI_SUCCESS; }

EFI_STATUS ConnectRootBridges() {
  ConnectEveryRootBridge();
  return EFI_SUCCESS;
}

// The order matters here: the platform hook runs while End of DXE is still ahead, then the event
// group is signalled, and the SMM ready-to-lock protocol comes last. Each stage may rely on the
// earlier one having been announced.
EFI_STATUS SignalEndOfDxe() {
  EFI_BOOT_SERVICES *bs = BootServices();
  ReportProgressCode(ProgressBdsPhase);

  void *interface = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&PreEndOfDxeProtocolGuid, nullptr, &interface)) && interface != nullptr) {
    auto *platform = static_cast<PreEndOfDxeProtocol *>(interface);
    platform->BeforeEndOfDxe(platform, 0);
  }

  // From here on imageauth stops deferring images.
  SignalEventGroup(&EFI_END_OF_DXE_EVENT_GROUP_GUID);
  SignalProtocolOnce(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);

  DriverState &state = State();
  // An earlier list is freed before the search overwrites its pointer, so running the step again
  // does not leak it.
  PoolRelease(state.FirmwareVolumes);
  state.FirmwareVolumes = nullptr;
  state.FirmwareVolumeCount = 0;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr,
                                       &state.FirmwareVolumeCount, &state.FirmwareVolumes))) {
    // Count and pointer are reset together, so after a failed search readers see an empty list.
    state.FirmwareVolumeCount = 0;
    state.FirmwareVolumes = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadDeferredImages() {
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(
          bs->LocateHandleBuffer(ByProtocol, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, nullptr, &count, &handles))) {
    return EFI_SUCCESS;
  }
  for (UINTN i = 0; i < count; ++i) {
    auto *deferred = ProtocolOn<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(handles[i], EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
    if (deferred == nullptr) continue;
    // The number of deferred images is not known in advance, so the index climbs until
    // GetImageInfo returns an error.
    for (UINTN index = 0;; ++index) {
      EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
      void *image = nullptr;
      UINTN imageSize = 0;
      BOOLEAN bootOption = FALSE;
      if (EFI_ERROR(deferred->GetImageInfo(deferred, index, &path, &image, &imageSize, &bootOption))) break;
      EFI_HANDLE loaded = nullptr;
      // No source buffer is passed, so the image is loaded again through its device path, with the
      // boot policy it was first deferred under.
      EFI_STATUS status = bs->LoadImage(bootOption, ImageHandle(), path, nullptr, 0, &loaded);
      if (!EFI_ERROR(status)) {
        bs->StartImage(loaded, nullptr, nullptr);
      } else if (status == EFI_SECURITY_VIOLATION && loaded != nullptr) {
        // Still refused: the core kept the image loaded so it could be
        // started under another policy; nothing here will, so drop it.
        bs->UnloadImage(loaded);
      }
    }
  }
  PoolRelease(handles);
  return EFI_SUCCESS;
}

// A second pass over the same bridges is useful because drivers that arrived since the first one
// can now bind.
EFI_STATUS ReconnectRootBridges() {
  ConnectEveryRootBridge();
  return EFI_SUCCESS;
}

EFI_STATUS ReportConsoleOutputStart() {
  ReportProgressCode(ProgressConsoleOutputStart);
  return EFI_SUCCESS;
}

EFI_STATUS ReportConsoleInputStart() {
  ReportProgressCode(ProgressConsoleInputStart);
  return EFI_SUCCESS;
}

}  // namespace bootselect
