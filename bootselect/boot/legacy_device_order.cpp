// Legacy boot options in the option list: the placeholder prefix that keeps
// an option whose device is absent from booting, and "LegacyDevOrder" with
// its previous copy.
#include "bootselect/boot/legacy_device_order.h"

#include "bootselect/core/boot_flow.h"
#include "bootselect/core/shared_services.h"
#include "common/unaligned.h"

namespace bootselect {

namespace {

// The room one option needs at worst, a record header plus a single index; BuildLegacyDevOrder
// sizes its buffer with it.
constexpr UINTN DevOrderBytesPerOption = LegacyDevOrderHeaderSize + sizeof(UINT16);
// The Length field counts itself and the indexes in 16 bits.
constexpr UINTN MaxDevOrderMembers = (0xFFFF - LegacyDevOrderLengthSize) / sizeof(UINT16);
// Without runtime access, a variable written with these can't be read once the operating system
// has ended boot services.
constexpr UINT32 LegacyDevOrderFallbackAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Smallest node that still holds DeviceType: the 4-byte node header plus 2 bytes gives 6.
constexpr UINTN BbsNodeDeviceTypeEnd = offsetof(BBS_BBS_DEVICE_PATH, DeviceType) + sizeof(UINT16);

#pragma pack(push, 1)
// The end node makes a path walker stop here, so the real path behind it stays in the buffer but
// out of sight. Packed because the bytes are copied as they stand in front of that path.
struct PlaceholderPrefix {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(PlaceholderPrefix) == LegacyPlaceholderPrefixSize);

BOOLEAN StartsWithPlaceholderNode(const BootOption *Option) {
  const EFI_DEVICE_PATH_PROTOCOL *node = Option->FilePath;
  // The length test comes first, so that neither the node nor its GUID is read past the end of a
  // short path.
  if (node == nullptr || Option->FilePathLength < sizeof(VENDOR_DEVICE_PATH)) return FALSE;
  if (node->Type != HARDWARE_DEVICE_PATH || node->SubType != HW_VENDOR_DP ||
      DevicePathNodeLength(node) != sizeof(VENDOR_DEVICE_PATH)) {
    return FALSE;
  }
  const auto *vendor = reinterpret_cast<const VENDOR_DEVICE_PATH *>(node);
  return GuidEqual(vendor->Guid, LegacyPlaceholderPrefixGuid) ? TRUE : FALSE;
}

// A failed allocation leaves the option as it was: it may then boot while
// its device is absent, which the legacy BIOS refuses on its own.
void PrefixOption(BootOption *Option) {
  UINTN length = Option->FilePathLength + LegacyPlaceholderPrefixSize;
  auto *path = static_cast<UINT8 *>(PoolAlloc(length));
  if (path == nullptr) return;
  PlaceholderPrefix prefix{};
  prefix.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  prefix.Vendor.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&prefix.Vendor.Header, sizeof(prefix.Vendor));
  prefix.Vendor.Guid = LegacyPlaceholderPrefixGuid;
  prefix.End = EndEntireNode;
  common::CopyBytes(path, &prefix, sizeof(prefix));
  if (Option->FilePathLength != 0) {
    common::CopyBytes(path + sizeof(prefix), Option->FilePath, Option->FilePathLength);
  }
  // Released only after its bytes were copied. FilePathLength then counts prefix and hidden path
  // together, while DpSize sees the prefix alone: a 30-byte path becomes 54 bytes, of which DpSize
  // reports 24.
  PoolRelease(Option->FilePath);
  Option->FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  Option->FilePathLength = length;
}

void PutUint16(UINT8 *At, UINT16 Value) { common::StoreUnaligned<UINT16>(At, Value); }

}  // namespace

// PathLength is the number of bytes the caller really holds. DeviceType is written only when TRUE
// is returned.
BOOLEAN BbsNodeDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathLength, UINT16 *DeviceType) {
  if (Path == nullptr || PathLength < BbsNodeDeviceTypeEnd || Path->Type != BBS_DEVICE_PATH) return FALSE;
  UINTN nodeLength = DevicePathNodeLength(Path);
  // The node's own length must agree too: a node claiming 40 bytes in a 30-byte path is refused.
  if (nodeLength < BbsNodeDeviceTypeEnd || nodeLength > PathLength) return FALSE;
  *DeviceType =
      common::LoadUnaligned<UINT16>(reinterpret_cast<const UINT8 *>(Path) + offsetof(BBS_BBS_DEVICE_PATH, DeviceType));
  return TRUE;
}

EFI_STATUS StripLegacyPlaceholderPrefix() {
  for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    if (!StartsWithPlaceholderNode(option)) continue;
    UINTN first = DpSize(option->FilePath);
    // A prefix with nothing behind it stays, since removing it would leave an empty path.
    // Otherwise the hidden path moves to the front: 54 bytes with a 24-byte prefix become 30.
    if (first == 0 || first >= option->FilePathLength) continue;
    auto *bytes = reinterpret_cast<UINT8 *>(option->FilePath);
    common::CopyBytes(bytes, bytes + first, option->FilePathLength - first);
    option->FilePathLength -= first;
    if (!IsLegacyOption(option)) option->Attributes &= ~LOAD_OPTION_HIDDEN;
  }
  return EFI_SUCCESS;
}

// Prefixes each absent device and each group header left without a present member. The walk relies
// on the sort to put a header before its members. With one of two members present, only the absent
// one is prefixed; with both absent, the header is as well.
EFI_STATUS AddLegacyPlaceholderPrefix() {
  BootOptionListSort(CompareByPriority);
  BootOption *pending = nullptr;
  for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    if (!IsLegacyOption(option)) continue;
    if (option->IsGroupHeader) {
      if (pending != nullptr) PrefixOption(pending);
      pending = option;
    } else if (option->BbsEntry == nullptr && option->DeviceHandle == nullptr) {
      PrefixOption(option);
    } else if (pending != nullptr && pending->BootOptionNumber == option->BootOptionNumber) {
      pending = nullptr;
    }
  }
  // No further header follows the last group, so it is settled here.
  if (pending != nullptr) PrefixOption(pending);
  return EFI_SUCCESS;
}

// Writes one record per run of options sharing a BootOptionNumber: a 32-bit type, a 16-bit length,
// then the 16-bit indexes. Options of one number must be adjacent, or they end up in separate
// records. On success the caller owns the buffer, even when Size is 0.
EFI_STATUS BuildLegacyDevOrder(UINT8 **Buffer, UINTN *Size) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Size = 0;
  UINTN count = Options().Count == 0 ? 1 : Options().Count;
  // Every option may open a record of its own, so this bound holds for any
  // list; only its product must fit.
  if (count > static_cast<UINTN>(-1) / DevOrderBytesPerOption) return EFI_OUT_OF_RESOURCES;
  auto *buffer = static_cast<UINT8 *>(PoolAllocZeroed(count * DevOrderBytesPerOption));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;

  UINTN used = 0;
  UINT8 *record = nullptr;  // the record being filled
  UINTN members = 0;
  UINT16 number = 0;
  auto close = [&] {
    // The length is known only once the run ends, so it is filled in afterwards: three members
    // give 2 + 2 * 3 = 8.
    if (record != nullptr) PutUint16(record + LegacyDevOrderTypeSize, static_cast<UINT16>(2 + 2 * members));
  };
  for (const BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    if (option->IsGroupHeader || !IsLegacyOption(option)) continue;
    UINT16 deviceType = 0;
    if (!BbsNodeDeviceType(option->FilePath, option->FilePathLength, &deviceType)) continue;
    // The null test matters for a first option numbered 0, which equals the initial number and
    // would otherwise open no record.
    if (record == nullptr || option->BootOptionNumber != number) {
      close();
      record = buffer + used;
      common::StoreUnaligned<UINT32>(record, deviceType);
      used += LegacyDevOrderHeaderSize;
      members = 0;
      number = option->BootOptionNumber;
    }
    // A group too large for the Length field keeps the members that fit.
    if (members == MaxDevOrderMembers) continue;
    UINT16 index = option->BbsIndex;
    // An inactive device keeps its place in the order and is only marked.
    if ((option->Attributes & LOAD_OPTION_ACTIVE) == 0) index |= LegacyDevOrderInactiveMark;
    PutUint16(buffer + used, index);
    used += sizeof(UINT16);
    ++members;
  }
  close();
  *Buffer = buffer;
  *Size = used;
  return EFI_SUCCESS;
}

EFI_STATUS WriteLegacyDevOrder() {
  // BuildLegacyDevOrder groups neighbours only, so the list is sorted first.
  BootOptionListSort(CompareByPriority);
  UINT8 *order = nullptr;
  UINTN size = 0;
  EFI_STATUS status = BuildLegacyDevOrder(&order, &size);
  if (EFI_ERROR(status)) return status;
  auto owner = PoolOwner(order);
  // "LegacyDevOrder" is read by the setup program, so it carries the
  // attributes the platform gave "Setup".
  UINT32 attributes = 0;
  UINTN setupSize = 0;
  void *setup = nullptr;
  // Only the attributes are wanted; the value read along with them is released unused.
  if (EFI_ERROR(VarReadAlloc(u"Setup", &SetupVariableGuid, &attributes, &setupSize, &setup))) {
    attributes = LegacyDevOrderFallbackAttributes;
  }
  PoolRelease(setup);
  VarWriteRetry(u"LegacyDevOrder", &LegacyDevOrderGuid, attributes, size, order);
  VarWriteRetry(u"OldLegacyDevOrder", &LegacyDevOrderGuid, LegacyDevOrderFallbackAttributes, size, order);
  return EFI_SUCCESS;
}

}  // namespace bootselect
