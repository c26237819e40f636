// The scan of fixed media for known operating-system loaders: every loader
// found that no option names yet gets a firmware-managed option, which
// pairing then links to its partition like any other.
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/load_option_format.h"
#include "bootselect/options/os_loader_recognition.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/simple_file_system.h"

namespace bootselect {

namespace {

const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node); }

BOOLEAN OnRemovableMedia(EFI_HANDLE Handle) {
  auto *blockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle, EFI_BLOCK_IO_PROTOCOL_GUID);
  return (blockIo != nullptr && blockIo->Media != nullptr && blockIo->Media->RemovableMedia) ? TRUE : FALSE;
}

// A copy of Path from its last hard-drive node on: the short form that
// still finds the partition when the disk moves to another port.
EFI_DEVICE_PATH_PROTOCOL *ShortForm(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!DpIsWellFormed(Path)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP) last = node;
  }
  if (last == nullptr) return nullptr;
  UINTN size = DpSize(Path) - static_cast<UINTN>(Bytes(last) - Bytes(Path));
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(size, last));
}

// Each entry is one pointer to a path.
constexpr UINTN PathPointerSize = sizeof(void *);

using PathComparison = BOOLEAN (*)(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

void ScanVolume(EFI_HANDLE Handle, EFI_FILE_PROTOCOL *Root) {
  UINTN count = 0;
  for (const OsLoaderEntry &entry : KnownOsLoaders) {
    if (FileOpensOnVolume(Root, entry.Path) && CreateOsLoaderOption(Handle, entry)) ++count;
  }
  // At most one option per group: the shim's, or grub's when the shim gives
  // none.
  for (const OsLoaderGroup &group : DistroLoaderGroups) {
    BOOLEAN made =
        (FileOpensOnVolume(Root, group.Preferred.Path) && CreateOsLoaderOption(Handle, group.Preferred)) ? TRUE : FALSE;
    if (!made)
      made = (FileOpensOnVolume(Root, group.Second.Path) && CreateOsLoaderOption(Handle, group.Second)) ? TRUE : FALSE;
    if (made) ++count;
  }
  // The removable-media path names a system only where nothing better did.
  if (count == 0 && FileOpensOnVolume(Root, FallbackOsLoader.Path)) CreateOsLoaderOption(Handle, FallbackOsLoader);
}

}  // namespace

BOOLEAN FileOpensOnVolume(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path) {
  EFI_FILE_PROTOCOL *file = nullptr;
  if (EFI_ERROR(Root->Open(Root, &file, const_cast<CHAR16 *>(Path), EFI_FILE_MODE_READ, 0)) || file == nullptr) {
    return FALSE;
  }
  file->Close(file);
  return TRUE;
}

BOOLEAN CreateOsLoaderOption(EFI_HANDLE Handle, const OsLoaderEntry &Entry) {
  EFI_DEVICE_PATH_PROTOCOL *path = DpForFile(Handle, Entry.Path);
  if (path == nullptr) return FALSE;
  PathComparison same = SamePathExact;
  if (!OnRemovableMedia(Handle)) {
    EFI_DEVICE_PATH_PROTOCOL *shortForm = ShortForm(path);
    PoolRelease(path);
    if (shortForm == nullptr) return FALSE;
    path = shortForm;
    same = SameHardDrivePath;
  }
  for (const BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    if (!option->FirmwareCreated && (option->Attributes & LOAD_OPTION_HIDDEN) != 0) continue;
    if (same(option->FilePath, path)) {
      PoolRelease(path);
      return TRUE;
    }
  }
  BootOption *option = BootOptionNew(&Options());
  if (option == nullptr) {
    PoolRelease(path);
    return FALSE;
  }
  option->FirmwareCreated = TRUE;
  option->FilePath = path;
  option->FilePathLength = DpSize(path);
  UINTN nameBytes = (DescriptionLength(Entry.Name) + 1) * sizeof(CHAR16);
  option->Description = static_cast<CHAR16 *>(PoolAllocCopy(nameBytes, Entry.Name));
  if (option->Description == nullptr) {
    BootOptionRemove(&Options(), option);
    return FALSE;
  }
  RegisterNewBootOptionPath(path);
  return TRUE;
}

// The array grows by a copy one entry longer; when that copy cannot be
// made the option simply is not placed as a new one.
void RegisterNewBootOptionPath(EFI_DEVICE_PATH_PROTOCOL *Path) {
  OptionsState &state = gOptionsState;
  UINTN count = state.NewBootOptionPathCount;
  auto *grown = static_cast<EFI_DEVICE_PATH_PROTOCOL **>(PoolAlloc((count + 1) * PathPointerSize));
  if (grown == nullptr) return;
  if (count != 0) common::CopyBytes(grown, state.NewBootOptionPaths, count * PathPointerSize);
  grown[count] = Path;
  PoolRelease(state.NewBootOptionPaths);
  state.NewBootOptionPaths = grown;
  state.NewBootOptionPathCount = count + 1;
}

void ReleaseNewBootOptionPaths() {
  PoolRelease(gOptionsState.NewBootOptionPaths);
  gOptionsState.NewBootOptionPaths = nullptr;
  gOptionsState.NewBootOptionPathCount = 0;
}

EFI_STATUS ScanForOsLoaders() {
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr) return EFI_NOT_READY;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &handles))) {
    return EFI_SUCCESS;
  }
  auto owner = PoolOwner(handles);
  for (UINTN i = 0; i < count; ++i) {
    // Removable media get device options of their own in discovery.
    if (OnRemovableMedia(handles[i])) continue;
    auto *fs = ProtocolOn<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(handles[i], EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    EFI_FILE_PROTOCOL *root = nullptr;
    if (fs == nullptr || EFI_ERROR(fs->OpenVolume(fs, &root)) || root == nullptr) continue;
    ScanVolume(handles[i], root);
    root->Close(root);
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
