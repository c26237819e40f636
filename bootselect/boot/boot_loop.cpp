/*
 * Turns stored boot options into running images. BootLoop reads "BootOrder", loads and checks each
 * numbered option, and sends its path to BootLegacyOption or BootUefiOption according to the first
 * node's type. BootUefiOption tries up to three device paths through Load, hands over the optional
 * data, and calls SignalReadyToBoot just before StartImage. Nothing is kept between options except
 * the variable buffer, which must outlive the image started from it because the load options point
 * into it.
 */
#include "bootselect/boot/boot_loop.h"

#include "bootselect/core/boot_flow.h"
#include "bootselect/options/load_option_format.h"
#include "bootselect/options/os_loader_recognition.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/loaded_image.h"
#include "common/unaligned.h"

namespace bootselect {

namespace {

// No EFI_VARIABLE_NON_VOLATILE here: "BootCurrent" describes this boot and must not survive a
// reset.
constexpr UINT32 BootCurrentAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

#pragma pack(push, 1)
// Packed so that the name follows the 4-byte header directly: 21 characters and the terminator
// take 44 bytes, 48 in all.
struct RemovableMediaNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[sizeof(RemovableMediaFileName) / sizeof(CHAR16)];
};
#pragma pack(pop)
static_assert(sizeof(RemovableMediaNode) == 48);

// The length check lets callers read the partition fields without running past a truncated node. A
// null node gives FALSE.
BOOLEAN IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (Node != nullptr && Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_HARDDRIVE_DP &&
          DevicePathNodeLength(Node) >= sizeof(HARDDRIVE_DEVICE_PATH))
             ? TRUE
             : FALSE;
}

EFI_STATUS Load(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Image) {
  EFI_BOOT_SERVICES *bs = BootServices();
  *Image = nullptr;
  EFI_STATUS status =
      bs->LoadImage(TRUE, ImageHandle(), const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), nullptr, 0, Image);
  // An image refused by the security check comes back loaded; it is of no
  // further use.
  if (status == EFI_SECURITY_VIOLATION && *Image != nullptr) {
    bs->UnloadImage(*Image);
    *Image = nullptr;
  }
  return status;
}

}  // namespace

// Looks through the block devices for a logical partition whose path ends in a hard-drive node
// that matches; whole disks are passed over. The first match ends the search. Since the result
// belongs to the handle, callers must not free it.
EFI_DEVICE_PATH_PROTOCOL *ExpandHardDriveShortForm(const EFI_DEVICE_PATH_PROTOCOL *HardDriveNode) {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr || !IsHardDriveNode(HardDriveNode)) return nullptr;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles))) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    auto *blockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(handles[i], EFI_BLOCK_IO_PROTOCOL_GUID);
    if (blockIo == nullptr) continue;
    const EFI_BLOCK_IO_MEDIA *media = blockIo->Media;
    if (media == nullptr || !media->LogicalPartition) continue;
    EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(handles[i]);
    if (path == nullptr) continue;
    const EFI_DEVICE_PATH_PROTOCOL *last = DpLastNode(path);
    if (IsHardDriveNode(last) && SamePartition(last, HardDriveNode)) found = path;
  }
  PoolRelease(handles);
  return found;
}

EFI_DEVICE_PATH_PROTOCOL *AppendRemovableMediaFile(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  RemovableMediaNode node;
  node.Header.Type = MEDIA_DEVICE_PATH;
  node.Header.SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(&node.Header, sizeof(node));
  common::CopyBytes(node.PathName, RemovableMediaFileName, sizeof(node.PathName));
  return DpAddNode(Path, &node.Header);
}

void SignalReadyToBoot(UINT16 BootOptionNumber) {
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  // "BootCurrent" is written before the event group is signalled, so that its listeners can
  // already read the number.
  if (BootOptionNumber != UnnumberedOption && rt != nullptr) {
    rt->SetVariable(u"BootCurrent", &EFI_GLOBAL_VARIABLE, BootCurrentAttributes, sizeof(BootOptionNumber),
                    &BootOptionNumber);
  }
  SignalEventGroup(&EFI_EVENT_GROUP_READY_TO_BOOT);
  ReportProgressCode(ProgressReadyToBoot);
}

// For a stored path HD(1)/\EFI\x\a.efi the attempts are that path as it stands, then the full path
// of the matching partition followed by \EFI\x\a.efi, then the partition followed by the
// removable-media file. A path that doesn't begin with a hard-drive node skips the second attempt.
EFI_STATUS BootUefiOption(const EFI_DEVICE_PATH_PROTOCOL *FilePath, UINT16 BootOptionNumber, void *OptionalData,
                          UINTN OptionalDataSize) {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr || FilePath == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = Load(FilePath, &image);
  if (EFI_ERROR(status) && IsHardDriveNode(FilePath)) {
    EFI_DEVICE_PATH_PROTOCOL *partition = ExpandHardDriveShortForm(FilePath);
    if (partition != nullptr) {
      // A short form names the loader on the partition it matches (the file
      // node the operating system wrote follows the hard-drive node), so the
      // rest of the option goes onto the partition found. The removable-media
      // fallback below still starts from the bare partition.
      EFI_DEVICE_PATH_PROTOCOL *full = DpConcat(partition, NextDevicePathNode(FilePath));
      status = Load(full != nullptr ? full : partition, &image);
      // Only the joined path is ours to release; partition still belongs to its handle.
      PoolRelease(full);
      FilePath = partition;
    }
  }
  if (EFI_ERROR(status)) {
    EFI_DEVICE_PATH_PROTOCOL *combined = AppendRemovableMediaFile(FilePath);
    if (combined == nullptr) return EFI_OUT_OF_RESOURCES;
    status = Load(combined, &image);
    PoolRelease(combined);
    if (EFI_ERROR(status)) return status;
  }
  void *interface = nullptr;
  status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
  // Applications are loaded as EfiLoaderCode, drivers are not. A driver named by a boot option is
  // turned away before ready-to-boot is signalled.
  if (loaded->ImageCodeType != EfiLoaderCode) return EFI_UNSUPPORTED;
  // LoadOptionsSize is 32 bits wide; larger data cannot be handed over.
  if (OptionalDataSize != 0 && OptionalDataSize <= 0xFFFFFFFF) {
    loaded->LoadOptionsSize = static_cast<UINT32>(OptionalDataSize);
    loaded->LoadOptions = OptionalData;
  }
  // Comes after every load attempt, so an option that can't be loaded leaves "BootCurrent"
  // untouched and signals nothing.
  SignalReadyToBoot(BootOptionNumber);
  return bs->StartImage(image, nullptr, nullptr);
}

EFI_STATUS BootLoop() {
  UINTN orderSize = 0;
  void *order = nullptr;
  EFI_STATUS status = VarReadAlloc(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &orderSize, &order);
  if (EFI_ERROR(status)) {
    PoolRelease(order);
    return status;
  }
  void *data = nullptr;
  UINTN dataSize = 0;
  const auto *numbers = static_cast<const UINT8 *>(order);
  // The bound drops an odd trailing byte: 5 bytes give the numbers at 0 and 2, and i = 4 ends the
  // loop. An image that returns, whatever its status, is followed by the next entry.
  for (UINTN i = 0; i + 1 < orderSize; i += sizeof(UINT16)) {
    UINT16 number = common::LoadUnaligned<UINT16>(numbers + i);
    BootVariableName name(number);
    status = VarReadAlloc(name.Text, &EFI_GLOBAL_VARIABLE, nullptr, &dataSize, &data);
    if (EFI_ERROR(status)) continue;
    auto *bytes = static_cast<UINT8 *>(data);
    // Step 75 wrote valid options, but an application a previous option
    // started, or another driver, may have rewritten one since: a path
    // without its end node inside the list would lead LoadImage past the
    // variable. Such an option is skipped, not deleted: it is not ours to drop.
    if (!ValidateLoadOption(bytes, dataSize)) {
      status = EFI_LOAD_ERROR;
      continue;
    }
    UINTN pathLength = common::LoadUnaligned<UINT16>(bytes + 4);
    UINTN offset = EFI_LOAD_OPTION_FIXED_SIZE;
    while (bytes[offset] != 0 || bytes[offset + 1] != 0) offset += sizeof(CHAR16);
    // Steps over the terminator to the path list. With a 6-byte fixed part and the description
    // "ab", the path starts at 6 + 4 + 2 = 12, and the optional data at 12 + pathLength.
    offset += sizeof(CHAR16);
    const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset);
    if (path->Type == BBS_DEVICE_PATH) {
      status = BootLegacyOption(path, number);
    } else {
      UINTN optionalOffset = offset + pathLength;
      status = BootUefiOption(path, number, optionalOffset < dataSize ? bytes + optionalOffset : nullptr,
                              dataSize - optionalOffset);
    }
  }
  PoolRelease(data);
  PoolRelease(order);
  return status;
}

EFI_STATUS RunBootLoop() { return BootLoop(); }

}  // namespace bootselect
