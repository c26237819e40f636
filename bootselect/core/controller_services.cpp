// PCI handle search by class, connection of every controller along a device
// path, and controller names from the component name protocols.
#include "bootselect/core/shared_services.h"
#include "uefi/protocol/component_name.h"
#include "uefi/protocol/disk_io.h"
#include "uefi/protocol/pci_io.h"

namespace bootselect {

namespace {

// Opened-by filter for a controller-name search.
struct NameSearch {
  EFI_HANDLE Controller;  // the controller whose name is wanted
  EFI_HANDLE Child;       // NULL for the controller's own name
  UINT32 Attribute;       // EFI_OPEN_PROTOCOL_BY_DRIVER or _BY_CHILD_CONTROLLER
  bool Matched;           // an entry of that kind was seen
};

bool AskDriverForName(EFI_HANDLE driver, EFI_HANDLE controller, EFI_HANDLE child, CHAR16 **name) {
  if (auto *names = ProtocolOn<EFI_COMPONENT_NAME2_PROTOCOL>(driver, EFI_COMPONENT_NAME2_PROTOCOL_GUID)) {
    if (!EFI_ERROR(names->GetControllerName(names, controller, child, "en-US", name))) return true;
    if (!EFI_ERROR(names->GetControllerName(names, controller, child, "en", name))) return true;
  }
  if (auto *names = ProtocolOn<EFI_COMPONENT_NAME_PROTOCOL>(driver, EFI_COMPONENT_NAME_PROTOCOL_GUID)) {
    if (!EFI_ERROR(names->GetControllerName(names, controller, child, "eng", name))) return true;
  }
  return false;
}

// Walks the open-protocol records of every protocol on handle and asks the
// agents of the matching records for a name.
bool SearchOpeners(EFI_HANDLE handle, NameSearch &search, CHAR16 **name) {
  EFI_BOOT_SERVICES *bs = BootServices();
  EFI_GUID **protocols = nullptr;
  UINTN protocolCount = 0;
  if (EFI_ERROR(bs->ProtocolsPerHandle(handle, &protocols, &protocolCount))) return false;
  bool found = false;
  for (UINTN p = 0; p < protocolCount && !found; ++p) {
    if (GuidEqual(*protocols[p], EFI_DISK_IO_PROTOCOL_GUID)) continue;
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN entryCount = 0;
    if (EFI_ERROR(bs->OpenProtocolInformation(handle, protocols[p], &entries, &entryCount))) continue;
    for (UINTN e = 0; e < entryCount && !found; ++e) {
      if ((entries[e].Attributes & search.Attribute) == 0) continue;
      if (search.Child != nullptr && entries[e].ControllerHandle != search.Child) continue;
      search.Matched = true;
      found = AskDriverForName(entries[e].AgentHandle, search.Controller, search.Child, name);
    }
    PoolRelease(entries);
  }
  PoolRelease(protocols);
  return found;
}

}  // namespace

namespace {

// The PCI I/O handles whose class code bytes, under Mask, are Wanted.
EFI_STATUS FindPciHandlesByClassCode(UINT32 Wanted, UINT32 Mask, UINTN *Count, EFI_HANDLE **Handles) {
  if (Handles == nullptr) return EFI_INVALID_PARAMETER;
  *Handles = nullptr;
  if (Count != nullptr) *Count = 0;
  EFI_BOOT_SERVICES *bs = BootServices();
  UINTN total = 0;
  EFI_HANDLE *all = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &total, &all))) {
    return EFI_NOT_FOUND;
  }
  UINTN kept = 0;
  for (UINTN i = 0; i < total; ++i) {
    auto *pciIo = ProtocolOn<EFI_PCI_IO_PROTOCOL>(all[i], EFI_PCI_IO_PROTOCOL_GUID);
    if (pciIo == nullptr) continue;
    UINT32 classCode = 0;  // revision ID, then the three class-code bytes
    if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, PCI_REVISION_ID_OFFSET, 1, &classCode))) continue;
    if ((classCode & Mask) != Wanted) continue;
    // Matches are packed to the front of the buffer the caller receives.
    all[kept++] = all[i];
  }
  if (kept == 0) {
    PoolRelease(all);
    return EFI_NOT_FOUND;
  }
  *Handles = all;
  if (Count != nullptr) *Count = kept;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FindPciHandlesByClass(UINT8 BaseClass, UINT8 SubClass, UINTN *Count, EFI_HANDLE **Handles) {
  const UINT32 wanted = (static_cast<UINT32>(BaseClass) << 24) | (static_cast<UINT32>(SubClass) << 16);
  return FindPciHandlesByClassCode(wanted, 0xFFFF0000u, Count, Handles);
}

EFI_STATUS FindPciHandlesByBaseClass(UINT8 BaseClass, UINTN *Count, EFI_HANDLE **Handles) {
  return FindPciHandlesByClassCode(static_cast<UINT32>(BaseClass) << 24, 0xFF000000u, Count, Handles);
}

void ConnectDevicePathChain(const EFI_DEVICE_PATH_PROTOCOL *Path) { ConnectDevicePathSteps(Path, FALSE); }

void ConnectDevicePathSteps(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN RecursiveSteps) {
  if (Path == nullptr) return;
  EFI_BOOT_SERVICES *bs = BootServices();
  // Each instance is connected from its own copy ended by an end-entire
  // node, so the caller's path is never written to.
  auto *cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  while (cursor != nullptr) {
    UINTN size = 0;
    EFI_DEVICE_PATH_PROTOCOL *instance = DpNextInstance(&cursor, &size);
    if (instance == nullptr) break;
    const EFI_DEVICE_PATH_PROTOCOL *lastRemaining = nullptr;
    for (;;) {
      EFI_DEVICE_PATH_PROTOCOL *remaining = instance;
      EFI_HANDLE handle = nullptr;
      if (EFI_ERROR(bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &handle))) break;
      if (IsDevicePathEndType(remaining)) {
        bs->ConnectController(handle, nullptr, nullptr, TRUE);
        break;
      }
      if (remaining == lastRemaining) break;
      lastRemaining = remaining;
      if (EFI_ERROR(bs->ConnectController(handle, nullptr, remaining, RecursiveSteps))) break;
    }
    PoolRelease(instance);
  }
}

BOOLEAN GetControllerName(EFI_HANDLE Controller, CHAR16 **Name) {
  if (Controller == nullptr || Name == nullptr) return FALSE;
  NameSearch own = {Controller, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER, false};
  if (SearchOpeners(Controller, own, Name)) return TRUE;

  EFI_BOOT_SERVICES *bs = BootServices();
  EFI_DEVICE_PATH_PROTOCOL *ownPath = HandlePath(Controller);
  if (ownPath == nullptr) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *path = DpClone(ownPath);
  if (path == nullptr) return FALSE;
  BOOLEAN result = FALSE;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *last = DpLastNode(path);
    if (last == nullptr) break;
    // Cut the last node off: what remains names a parent.
    common::CopyBytes(last, &EndEntireNode, sizeof(EndEntireNode));
    EFI_DEVICE_PATH_PROTOCOL *remaining = path;
    EFI_HANDLE parent = nullptr;
    if (EFI_ERROR(bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &parent))) break;
    NameSearch child = {parent, Controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false};
    bool found = SearchOpeners(parent, child, Name);
    if (child.Matched) {
      result = found ? TRUE : FALSE;
      break;
    }
  }
  PoolRelease(path);
  return result;
}

}  // namespace bootselect
