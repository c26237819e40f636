// Booting BBS options, and the legacy option ROMs they need. Without a
// legacy BIOS there is nothing that could start them.
#include "bootselect/boot/boot_loop.h"
#include "bootselect/boot/legacy_device_order.h"
#include "bootselect/core/boot_flow.h"
#include "bootselect/core/shared_services.h"
#include "uefi/protocol/legacy_bios.h"

namespace bootselect {

namespace {

EFI_STATUS LocateLegacyBios(EFI_LEGACY_BIOS_PROTOCOL **Legacy) {
  void *interface = nullptr;
  EFI_STATUS status = BootServices()->LocateProtocol(&EFI_LEGACY_BIOS_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  if (interface == nullptr) return EFI_NOT_FOUND;
  *Legacy = static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(interface);
  return EFI_SUCCESS;
}

BOOLEAN Bootable(const BBS_TABLE &Entry) {
  return (Entry.BootPriority != BBS_IGNORE_ENTRY && Entry.BootPriority != BBS_DO_NOT_BOOT_FROM) ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS ReadBbsTable(EFI_LEGACY_BIOS_PROTOCOL **Legacy, UINT16 *Count, BBS_TABLE **Table) {
  *Count = 0;
  *Table = nullptr;
  EFI_STATUS status = LocateLegacyBios(Legacy);
  if (EFI_ERROR(status)) return status;
  UINT16 hddCount = 0;
  HDD_INFO *hddInfo = nullptr;
  return (*Legacy)->GetBbsInfo(*Legacy, &hddCount, &hddInfo, Count, Table);
}

EFI_STATUS BootLegacyOption(const EFI_DEVICE_PATH_PROTOCOL *FilePath, UINT16 BootOptionNumber) {
  if (BootServices() == nullptr) return EFI_NOT_READY;
  EFI_LEGACY_BIOS_PROTOCOL *legacy = nullptr;
  UINT16 count = 0;
  BBS_TABLE *table = nullptr;
  EFI_STATUS status = ReadBbsTable(&legacy, &count, &table);
  if (EFI_ERROR(status)) return status;
  if (count == 0 || table == nullptr) return EFI_NOT_FOUND;
  // A node too short to hold its device type names no device.
  UINT16 deviceType = 0;
  if (FilePath == nullptr || !BbsNodeDeviceType(FilePath, DpSize(FilePath), &deviceType)) return EFI_NOT_FOUND;

  BBS_TABLE *first = nullptr;
  BBS_TABLE *chosen = nullptr;
  for (UINT16 i = 0; i < count; ++i) {
    BBS_TABLE &entry = table[i];
    if (!Bootable(entry)) continue;
    if (first == nullptr && entry.BootPriority == 0) first = &entry;
    if (entry.DeviceType == deviceType && (chosen == nullptr || entry.BootPriority < chosen->BootPriority)) {
      chosen = &entry;
    }
  }
  if (chosen == nullptr) return EFI_NOT_FOUND;
  // The legacy BIOS boots the entry of priority 0; the chosen device takes
  // that place and the one it displaces takes the chosen one's.
  if (first != nullptr) first->BootPriority = chosen->BootPriority;
  chosen->BootPriority = 0;

  SignalReadyToBoot(BootOptionNumber);
  auto *node = reinterpret_cast<BBS_BBS_DEVICE_PATH *>(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath));
  return legacy->LegacyBoot(legacy, node, 0, nullptr);
}

EFI_STATUS ShadowLegacyOptionRoms() {
  if (BootServices() == nullptr) return EFI_NOT_READY;
  EFI_LEGACY_BIOS_PROTOCOL *legacy = nullptr;
  EFI_STATUS status = LocateLegacyBios(&legacy);
  if (EFI_ERROR(status)) return status;
  return legacy->ShadowAllLegacyOproms(legacy);
}

}  // namespace bootselect
