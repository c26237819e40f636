// Where an image comes from, read from the device path the DXE core passes
// with the request. The first node the rule table knows decides; any lookup
// that fails gives ORIGIN_OTHER, which leads to verification, never to trust.
#include "imageauth/decisions.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/pci_io.h"

namespace imageauth {

namespace {

using OriginRule = ImageOrigin (*)(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node);

// A rule gets the whole path besides the matching node, because its protocol lookups start at the
// first node and only then compare where they stopped.
struct OriginRuleEntry {
  UINT8 Type;
  UINT8 SubType;
  OriginRule Rule;
};

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL *node, UINT8 type, UINT8 subType) {
  return node->Type == type && node->SubType == subType;
}

// LocateDevicePath along the whole path, then the protocol on the handle
// found; *Remaining is what follows that handle's own path.
void *LocateAlongPath(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_GUID &protocol,
                      const EFI_DEVICE_PATH_PROTOCOL **remaining, EFI_HANDLE *found = nullptr) {
  EFI_BOOT_SERVICES *bs = BootServices();
  // LocateDevicePath advances this pointer past the nodes the handle covers; the local copy keeps
  // the caller's path pointer unchanged.
  auto *cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(bs->LocateDevicePath(&protocol, &cursor, &handle)) || handle == nullptr) return nullptr;
  void *interface = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(handle, &protocol, &interface))) return nullptr;
  // Outputs are written only once both lookups have succeeded, so a caller's initial nulls survive
  // a failure.
  if (remaining != nullptr) *remaining = cursor;
  if (found != nullptr) *found = handle;
  return interface;
}

// Accepts only volume nodes, then one file node, then the end, with the volume's handle listed in
// TrustedFv. The loop skips nested volume nodes, so the file may sit several volumes deep.
ImageOrigin FirmwareVolumeRule(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *node) {
  const EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
  EFI_HANDLE volume = nullptr;
  if (LocateAlongPath(path, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &remaining, &volume) == nullptr) return ORIGIN_OTHER;
  const EFI_DEVICE_PATH_PROTOCOL *file = NextDevicePathNode(node);
  while (!IsDevicePathEnd(file) && IsNode(file, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) {
    file = NextDevicePathNode(file);
  }
  // The pointers match only if the handle covers every node before the file. With volume A, volume
  // B, file, where only A has a handle, remaining stops at B while file is one node further, and
  // the result is ORIGIN_OTHER.
  if (remaining != file || !IsNode(file, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      !IsDevicePathEnd(NextDevicePathNode(file))) {
    return ORIGIN_OTHER;
  }
  const DecisionState &decisions = Decisions();
  for (UINTN i = 0; i < decisions.TrustedFvCount; ++i) {
    if (decisions.TrustedFv[i] == volume) return ORIGIN_FIRMWARE;
  }
  return ORIGIN_OTHER;
}

ImageOrigin OptionRomRule(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *node) {
  const EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
  auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(LocateAlongPath(path, EFI_PCI_IO_PROTOCOL_GUID, &remaining));
  // The PCI handle's own path must end right before this node, and the node must be the last one;
  // a longer path is not taken for an option ROM.
  if (pciIo == nullptr || remaining != node || !IsDevicePathEnd(NextDevicePathNode(node))) return ORIGIN_OTHER;
  UINT64 attributes = 0;
  if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes))) return ORIGIN_OTHER;
  return (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 ? ORIGIN_FIRMWARE : ORIGIN_OPTION_ROM;
}

// A memory-mapped node can follow a PCI device or begin a firmware volume path. Any ORIGIN_OTHER
// from the first rule, a failed attribute read included, falls through to the second, which makes
// its own checks.
ImageOrigin MemoryMappedRule(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *node) {
  ImageOrigin origin = OptionRomRule(path, node);
  return origin != ORIGIN_OTHER ? origin : FirmwareVolumeRule(path, node);
}

// Block I/O 2 is asked only when the block I/O lookup fails; an interface with null Media ends the
// rule at once.
ImageOrigin MediaRule(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *) {
  if (auto *blockIo =
          static_cast<EFI_BLOCK_IO_PROTOCOL *>(LocateAlongPath(path, EFI_BLOCK_IO_PROTOCOL_GUID, nullptr))) {
    if (blockIo->Media == nullptr) return ORIGIN_OTHER;
    return blockIo->Media->RemovableMedia ? ORIGIN_REMOVABLE : ORIGIN_FIXED;
  }
  if (auto *blockIo2 =
          static_cast<EFI_BLOCK_IO2_PROTOCOL *>(LocateAlongPath(path, EFI_BLOCK_IO2_PROTOCOL_GUID, nullptr))) {
    if (blockIo2->Media == nullptr) return ORIGIN_OTHER;
    return blockIo2->Media->RemovableMedia ? ORIGIN_REMOVABLE : ORIGIN_FIXED;
  }
  return ORIGIN_OTHER;
}

ImageOrigin LoadFileRule(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *node) {
  // The vendor node must open the path, and its exact length keeps the GUID copy below inside the
  // node.
  if (node != path || DevicePathNodeLength(node) != sizeof(VENDOR_DEVICE_PATH)) return ORIGIN_OTHER;
  EFI_GUID vendor;
  common::CopyBytes(&vendor, reinterpret_cast<const UINT8 *>(node) + offsetof(VENDOR_DEVICE_PATH, Guid),
                    sizeof(vendor));
  if (!GuidEqual(vendor, FirmwareImageLoadFileGuid)) return ORIGIN_OTHER;
  const EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
  if (LocateAlongPath(path, EFI_LOAD_FILE_PROTOCOL_GUID, &remaining) == nullptr) return ORIGIN_OTHER;
  const EFI_DEVICE_PATH_PROTOCOL *next = NextDevicePathNode(node);
  if (remaining != next) return ORIGIN_OTHER;
  // One firmware file node may follow the vendor node; anything after that gives ORIGIN_OTHER.
  if (IsNode(next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) next = NextDevicePathNode(next);
  return IsDevicePathEnd(next) ? ORIGIN_FIRMWARE : ORIGIN_OTHER;
}

// Needs no lookup: a MAC address node alone makes the image count as removable.
ImageOrigin NetworkRule(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) { return ORIGIN_REMOVABLE; }

// The type and subtype pairs are distinct, so the order of rows does not matter; the order of
// nodes in the path does. A MAC node ahead of a file path node selects NetworkRule, not MediaRule.
constexpr OriginRuleEntry OriginRuleTable[] = {
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FirmwareVolumeRule},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMappedRule},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, OptionRomRule},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, MediaRule},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, LoadFileRule},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, NetworkRule},
};

}  // namespace

ImageOrigin ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  // Rules step from node to node and compare positions: only a path whose
  // every node is sound may be walked.
  if (!DpIsWellFormed(DevicePath)) return ORIGIN_OTHER;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = DevicePath; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    for (const OriginRuleEntry &entry : OriginRuleTable) {
      // The rule's answer is final even when it is ORIGIN_OTHER; later nodes get no second chance.
      if (IsNode(node, entry.Type, entry.SubType)) return entry.Rule(DevicePath, node);
    }
  }
  return ORIGIN_OTHER;
}

}  // namespace imageauth
