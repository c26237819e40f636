// The bootable devices of this boot: collected from load-file and
// file-system handles and the legacy BIOS BBS table, filtered, thinned of
// unpaired fixed disks and finally turned into new options.
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/built_in_shell.h"
#include "bootselect/options/option_discovery.h"
#include "bootselect/options/option_naming.h"
#include "bootselect/platform/device_class_hooks.h"
#include "bootselect/platform/controller_hooks.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/simple_file_system.h"

namespace bootselect {

namespace {

// The platform hooks' device filters, in order; the first TRUE removes the
// device.
constexpr BootDeviceFilter BootDeviceFilters[] = {BootModeDeviceFilter, PlatformDeviceFilter};

void CollectHandles(const EFI_GUID *Protocol) {
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &count, &handles))) return;
  for (UINTN i = 0; i < count; ++i) {
    // The shell's load-file handle is published whether or not a volume
    // holds the shell; without the image it boots nothing, as step 55 also
    // judges.
    if (handles[i] == gOptionsState.ShellHandle && !BuiltInShellImagePresent()) continue;
    BootDeviceNew(handles[i], NoBbsIndex, nullptr);
  }
  PoolRelease(handles);
}

}  // namespace

EFI_STATUS CollectBootDevices() {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr) return EFI_NOT_READY;
  CollectHandles(&EFI_LOAD_FILE_PROTOCOL_GUID);
  CollectHandles(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  void *interface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&EFI_LEGACY_BIOS_PROTOCOL_GUID, nullptr, &interface)) || interface == nullptr) {
    return EFI_SUCCESS;
  }
  auto *legacy = static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(interface);
  UINT16 hddCount = 0;
  HDD_INFO *hddInfo = nullptr;
  UINT16 bbsCount = 0;
  BBS_TABLE *table = nullptr;
  legacy->GetBbsInfo(legacy, &hddCount, &hddInfo, &bbsCount, &table);
  if (table == nullptr) return EFI_SUCCESS;
  for (UINT16 i = 0; i < bbsCount; ++i) {
    BBS_TABLE *entry = &table[i];
    if (entry->BootPriority == BBS_IGNORE_ENTRY) continue;
    auto handle =
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the BBS entry carries the handle as two 32-bit halves
        reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(entry->IBV1) | (static_cast<UINTN>(entry->IBV2) << 32));
    BootDeviceNew(handle, i, entry);
  }
  return EFI_SUCCESS;
}

EFI_STATUS FilterBootDevices() {
  for (BootDevice *device = Devices().Head; device != nullptr;) {
    BootDevice *next = device->Forward;
    for (BootDeviceFilter filter : BootDeviceFilters) {
      if (filter != nullptr && filter(device)) {
        BootDeviceRemove(&Devices(), device);
        break;
      }
    }
    device = next;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RemoveUnmatchedFixedMedia() {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr) return EFI_NOT_READY;
  for (BootDevice *device = Devices().Head; device != nullptr;) {
    BootDevice *next = device->Forward;
    EFI_BLOCK_IO_PROTOCOL *blockIo = nullptr;
    if (device->DeviceHandle != nullptr && device->BbsEntry == nullptr &&
        (blockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(device->DeviceHandle, EFI_BLOCK_IO_PROTOCOL_GUID)) != nullptr) {
      const EFI_BLOCK_IO_MEDIA *media = blockIo->Media;
      if (media != nullptr && !media->RemovableMedia) BootDeviceRemove(&Devices(), device);
    }
    device = next;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CreateBootOptionsForDevices() {
  for (BootDevice *device = Devices().Head; device != nullptr;) {
    BootDevice *next = device->Forward;
    BootOption *option = BootOptionNew(&Options());
    if (option != nullptr) {
      option->BbsEntry = device->BbsEntry;
      option->BbsIndex = device->BbsIndex;
      option->DeviceHandle = device->DeviceHandle;
    }
    BootDeviceRemove(&Devices(), device);
    device = next;
    if (option == nullptr) continue;
    option->FirmwareCreated = TRUE;
    SetOptionName(option);
    if (!BuildBootOptionPath(option)) {
      PoolRelease(option->FilePath);
      option->FilePath = nullptr;
      option->FilePathLength = 0;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
