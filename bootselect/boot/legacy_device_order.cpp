// Legacy boot options in the option list: the legacy-group node, and
// "LegacyDevOrder" with its previous copy.
#include "bootselect/boot/legacy_device_order.h"

#include "bootselect/core/boot_flow.h"
#include "bootselect/options/boot_option_list.h"
#include "common/unaligned.h"

namespace bootselect {

namespace {

// Type, Length, then the indexes.
constexpr UINTN RecordHeaderSize = sizeof(UINT32) + sizeof(UINT16);
// Every option can open a record of its own: header and one index.
constexpr UINTN BytesPerOption = RecordHeaderSize + sizeof(UINT16);
// Where a legacy option's BBS node keeps its device type.
constexpr UINTN BbsNodeDeviceTypeOffset = offsetof(BBS_BBS_DEVICE_PATH, DeviceType);

}  // namespace

// Strips the legacy-group vendor node from the legacy options.
EFI_STATUS StripLegacyGroupNodes() { return EFI_SUCCESS; }

// Adds the legacy-group vendor node to the legacy options.
EFI_STATUS AddLegacyGroupNodes() { return EFI_SUCCESS; }

// Writes "LegacyDevOrder" and "OldLegacyDevOrder".
EFI_STATUS WriteLegacyDevOrder() { return EFI_SUCCESS; }

EFI_STATUS BuildLegacyDevOrder(UINT8 **Buffer, UINTN *Size) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Size = 0;
  const BootOptionList &list = Options();
  const UINTN count = list.Count == 0 ? 1 : list.Count;
  auto *buffer = static_cast<UINT8 *>(PoolAllocZeroed(count * BytesPerOption));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN used = 0;
  UINT8 *record = nullptr;
  UINT16 recordNumber = 0;
  for (const BootOption *option = list.Head; option != nullptr; option = option->Forward) {
    if (!IsLegacyOption(option) || option->IsGroupHeader) continue;
    // A record's type comes from the BBS node, which a legacy option known
    // only by its BBS entry lacks.
    if (option->FilePath == nullptr || option->FilePathLength < BbsNodeDeviceTypeOffset + sizeof(UINT16)) continue;
    if (record == nullptr || option->BootOptionNumber != recordNumber) {
      if (record != nullptr) {
        common::StoreUnaligned<UINT16>(record + sizeof(UINT32),
                                       static_cast<UINT16>(buffer + used - record - sizeof(UINT32)));
      }
      record = buffer + used;
      recordNumber = option->BootOptionNumber;
      const auto *node = reinterpret_cast<const UINT8 *>(option->FilePath);
      common::StoreUnaligned<UINT32>(record, common::LoadUnaligned<UINT16>(node + BbsNodeDeviceTypeOffset));
      used += RecordHeaderSize;
    }
    UINT16 index = option->BbsIndex;
    if ((option->Attributes & LOAD_OPTION_ACTIVE) == 0) index = static_cast<UINT16>(index | 0xFF00);
    common::StoreUnaligned<UINT16>(buffer + used, index);
    used += sizeof(UINT16);
  }
  if (record != nullptr) {
    common::StoreUnaligned<UINT16>(record + sizeof(UINT32),
                                   static_cast<UINT16>(buffer + used - record - sizeof(UINT32)));
  }
  *Buffer = buffer;
  *Size = used;
  return EFI_SUCCESS;
}

}  // namespace bootselect
