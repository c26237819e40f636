#include "firmware/launcher/platform_hobs.h"

#include "common/memory_ops.h"
#include "hw/hw.h"
#include "uefi/hob.h"

namespace firmware::launcher {
namespace {

inline constexpr EFI_GUID TimerCalibrationHobGuid = MakeGuid("3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA");
// A HOB list is a few kilobytes; anything longer than this is not one.
inline constexpr UINTN kMaxHobListSize = 16u << 20;

const UINT8 *FindHobList() {
  EFI_SYSTEM_TABLE *st = gLauncher.SystemTable;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, EFI_HOB_LIST_GUID))
      return static_cast<const UINT8 *>(st->ConfigurationTable[i].VendorTable);
  }
  return nullptr;
}

// Bytes up to (not including) the end-of-list HOB, or 0 when the list is
// not well formed.
UINTN HobListBodySize(const UINT8 *list) {
  UINTN offset = 0;
  while (offset + sizeof(EFI_HOB_GENERIC_HEADER) <= kMaxHobListSize) {
    const auto *hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(list + offset);
    if (hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return offset;
    if (hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || (hob->HobLength & 7) != 0) return 0;
    offset += hob->HobLength;
  }
  return 0;
}

// Time-stamp counter ticks per second, timed with the firmware's own Stall.
UINT64 MeasureTimeStampFrequency() {
  UINT64 start = hw::ReadTimeStampCounter();
  gLauncher.BootServices->Stall(10000);
  return (hw::ReadTimeStampCounter() - start) * 100;
}

// Whether the chipset's power-management timer counts at the port bootselect
// times the counter against.
bool PmTimerTicksAtChipsetPort() {
  constexpr UINT16 kPmTimerPort = 0x1808;
  UINT32 before = hw::IoRead32(kPmTimerPort) & 0xFFFFFF;
  gLauncher.BootServices->Stall(2000);
  return (hw::IoRead32(kPmTimerPort) & 0xFFFFFF) != before;
}

}  // namespace

EFI_STATUS AddTimerCalibrationHob() {
  if (PmTimerTicksAtChipsetPort()) return EFI_ALREADY_STARTED;
  const UINT8 *list = FindHobList();
  if (list == nullptr) return EFI_NOT_FOUND;
  UINTN body = HobListBodySize(list);
  if (body == 0) return EFI_VOLUME_CORRUPTED;
  constexpr UINTN kGuidHobSize = sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT64);
  UINT8 *copy = nullptr;
  EFI_STATUS status = gLauncher.BootServices->AllocatePool(EfiBootServicesData, body + kGuidHobSize + sizeof(EFI_HOB_GENERIC_HEADER),
                                                           reinterpret_cast<void **>(&copy));
  if (EFI_ERROR(status)) return status;
  common::CopyBytes(copy, list, body);
  auto *hob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(copy + body);
  hob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  hob->Header.HobLength = static_cast<UINT16>(kGuidHobSize);
  hob->Header.Reserved = 0;
  hob->Name = TimerCalibrationHobGuid;
  UINT64 frequency = MeasureTimeStampFrequency();
  common::CopyBytes(copy + body + sizeof(EFI_HOB_GUID_TYPE), &frequency, sizeof(frequency));
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(copy + body + kGuidHobSize);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  return gLauncher.BootServices->InstallConfigurationTable(&EFI_HOB_LIST_GUID, copy);
}

}  // namespace firmware::launcher
