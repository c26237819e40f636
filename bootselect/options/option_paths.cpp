// The FilePath of firmware-managed options: a concatenation of complete
// device paths (the BBS node path of a legacy device, the device's own or
// legacy location path, and the identity path), rebuilt every boot for the
// options whose device is present.
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/option_discovery.h"
#include "bootselect/options/option_naming.h"
#include "bootselect/options/os_loader_recognition.h"
#include "uefi/protocol/legacy_bios.h"

namespace bootselect {

namespace {

#pragma pack(push, 1)
// A complete path in one block. It is packed so that End sits right behind the one-byte
// description, at offset 9, where a walk by node length looks for it.
struct BbsNodePath {
  BBS_BBS_DEVICE_PATH Node;
  CHAR8 Description[1];
  EFI_DEVICE_PATH_PROTOCOL End;
};
struct LegacyLocationPath {
  LegacyLocationNode Node;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(BbsNodePath) == 13);

// Takes over Path, and a null Path gives length 0. The earlier FilePath is not released here, so
// callers must come with an option that has none.
void SetPath(BootOption *Option, EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Length) {
  Option->FilePath = Path;
  Option->FilePathLength = Path != nullptr ? Length : 0;
}

// Bus is a parameter because the caller decides whether the node carries the entry's bus or 0. The
// packed result can be used as a complete device path through a pointer to its first header.
LegacyLocationPath LocationPath(const BootOption *Option, UINT8 Bus) {
  const BBS_TABLE *entry = Option->BbsEntry;
  LegacyLocationPath path = {};
  path.Node.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  path.Node.Vendor.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&path.Node.Vendor.Header, sizeof(LegacyLocationNode));
  path.Node.Vendor.Guid = LegacyLocationNodeGuid;
  path.Node.Bus = Bus;
  path.Node.Device = static_cast<UINT8>(entry->Device);
  path.Node.Function = static_cast<UINT8>(entry->Function);
  path.Node.Class = entry->Class;
  path.Node.SubClass = entry->SubClass;
  path.Node.Instance = BbsInstanceNumber(Option->BbsIndex, entry);
  path.End = EndEntireNode;
  return path;
}

// Works only while FilePath is still null, so it has to run before the builders that append.
BOOLEAN BbsPathBuilder(BootOption *Option) {
  if (Option->FilePath != nullptr || Option->BbsEntry == nullptr) return FALSE;
  BbsNodePath path = {};
  path.Node.Header.Type = BBS_DEVICE_PATH;
  path.Node.Header.SubType = BBS_BBS_DP;
  // The extra byte is the description, left as a lone NUL: 8 + 1 gives a node length of 9, and the
  // end node brings the copy to 13 bytes.
  SetDevicePathNodeLength(&path.Node.Header, sizeof(BBS_BBS_DEVICE_PATH) + 1);
  path.Node.DeviceType = Option->BbsEntry->DeviceType;
  path.Node.StatusFlag = 0;
  path.End = EndEntireNode;
  auto *copy = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(sizeof(path), &path));
  SetPath(Option, copy, sizeof(path));
  return copy != nullptr ? TRUE : FALSE;
}

// The counterpart of BbsPathBuilder for options without a BBS entry. It stores a clone because the
// option later releases its FilePath.
BOOLEAN HandlePathBuilder(BootOption *Option) {
  if (Option->FilePath != nullptr || Option->BbsEntry != nullptr || Option->DeviceHandle == nullptr) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(Option->DeviceHandle);
  if (path == nullptr) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *copy = DpClone(path);
  SetPath(Option, copy, DpSize(copy));
  return copy != nullptr ? TRUE : FALSE;
}

BOOLEAN LegacyLocationBuilder(BootOption *Option) {
  if (Option->BbsEntry == nullptr) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *own = HandlePath(Option->DeviceHandle);
  if (own != nullptr) {
    AppendDevicePathToOption(Option, own);
    return TRUE;
  }
  // The PCI controller is looked up only for an option without a handle. One whose handle has no
  // path goes straight to the bare node below.
  EFI_DEVICE_PATH_PROTOCOL *controller =
      Option->DeviceHandle == nullptr ? HandlePath(FindPciHandleByLocation(Option->BbsEntry)) : nullptr;
  if (controller != nullptr) {
    // The bus is 0 here, as the controller's path in front already gives the location.
    LegacyLocationPath node = LocationPath(Option, 0);
    EFI_DEVICE_PATH_PROTOCOL *joined = DpConcat(controller, &node.Node.Vendor.Header);
    if (joined != nullptr) {
      AppendDevicePathToOption(Option, joined);
      PoolRelease(joined);
      return TRUE;
    }
  }
  // With no path to put in front, the node itself carries the bus, cut to its low 8 bits.
  LegacyLocationPath node = LocationPath(Option, static_cast<UINT8>(Option->BbsEntry->Bus));
  AppendDevicePathToOption(Option, &node.Node.Vendor.Header);
  return TRUE;
}

// Wraps the identity text and its NUL in a vendor node. Ten characters give a node of 20 + 22 = 42
// bytes and, with the end node, a block of 46. An empty identity adds nothing.
BOOLEAN IdentityBuilder(BootOption *Option) {
  auto *text = static_cast<CHAR16 *>(PoolAllocZeroed(IdentityCapacity * sizeof(CHAR16)));
  if (text == nullptr) return FALSE;
  UINTN length = BuildDeviceIdentity(Option, text, IdentityCapacity);
  BOOLEAN built = FALSE;
  if (length != 0) {
    UINTN nodeSize = sizeof(VENDOR_DEVICE_PATH) + (length + 1) * sizeof(CHAR16);
    auto *path = static_cast<UINT8 *>(PoolAlloc(nodeSize + sizeof(EndEntireNode)));
    if (path != nullptr) {
      VENDOR_DEVICE_PATH vendor = {};
      vendor.Header.Type = HARDWARE_DEVICE_PATH;
      vendor.Header.SubType = HW_VENDOR_DP;
      SetDevicePathNodeLength(&vendor.Header, nodeSize);
      vendor.Guid = DeviceIdentityNodeGuid;
      common::CopyBytes(path, &vendor, sizeof(vendor));
      common::CopyBytes(path + sizeof(vendor), text, (length + 1) * sizeof(CHAR16));
      common::CopyBytes(path + nodeSize, &EndEntireNode, sizeof(EndEntireNode));
      AppendDevicePathToOption(Option, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path));
      PoolRelease(path);
      built = TRUE;
    }
  }
  PoolRelease(text);
  return built;
}

// The order here is the order of the paths in FilePath. The first two builders exclude each other
// through BbsEntry and need an empty FilePath, so they must stay ahead of the two that append.
constexpr BootOptionPathBuilder BootOptionPathBuilders[] = {
    BbsPathBuilder,
    HandlePathBuilder,
    LegacyLocationBuilder,
    IdentityBuilder,
};

}  // namespace

// Joins whole paths, end nodes included: 13 bytes plus 46 give 59. Without pool the option keeps
// its old path.
void AppendDevicePathToOption(BootOption *Option, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Option == nullptr || Path == nullptr) return;
  UINTN added = DpSize(Path);
  // The old size must come from FilePathLength, since a walk of the nodes would stop at the first
  // path's end node.
  UINTN oldLength = Option->FilePath != nullptr ? Option->FilePathLength : 0;
  auto *joined = static_cast<UINT8 *>(PoolAlloc(oldLength + added));
  if (joined == nullptr) return;
  if (oldLength != 0) common::CopyBytes(joined, Option->FilePath, oldLength);
  common::CopyBytes(joined + oldLength, Path, added);
  PoolRelease(Option->FilePath);
  Option->FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(joined);
  Option->FilePathLength = oldLength + added;
}

// Runs every builder even after one succeeds, because each adds its own part.
BOOLEAN BuildBootOptionPath(BootOption *Option) {
  if (Option == nullptr) return FALSE;
  BOOLEAN built = FALSE;
  for (BootOptionPathBuilder builder : BootOptionPathBuilders) {
    if (builder(Option)) built = TRUE;
  }
  return built;
}

EFI_STATUS RefreshFirmwareBootOptions() {
  for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    if (!option->FirmwareCreated || option->BootOptionNumber == UnnumberedOption) continue;
    if (option->BbsEntry == nullptr && option->DeviceHandle == nullptr) continue;
    // Loader options that are not legacy ones keep their stored path and name.
    if (!IsLegacyOption(option) && IsOsLoaderOption(option)) continue;

    EFI_DEVICE_PATH_PROTOCOL *oldPath = option->FilePath;
    UINTN oldLength = option->FilePathLength;
    // The path is detached, not released: the first builders need it null, and it goes back if
    // nothing could be built.
    option->FilePath = nullptr;
    option->FilePathLength = 0;
    BuildBootOptionPath(option);
    if (option->FilePath == nullptr) {
      option->FilePath = oldPath;
      option->FilePathLength = oldLength;
    } else {
      PoolRelease(oldPath);
    }

    // The name is swapped the same way, after the path, so SetOptionName sees the option with its
    // new FilePath.
    CHAR16 *oldDescription = option->Description;
    option->Description = nullptr;
    SetOptionName(option);
    if (option->Description == nullptr) {
      option->Description = oldDescription;
    } else {
      PoolRelease(oldDescription);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
