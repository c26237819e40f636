// The storage of a fast boot: only the controller of the recorded disk, or
// every storage controller, and the NVMe and UFS functions the policy asks
// for.
#include "bootselect/boot/fast_boot.h"
#include "bootselect/options/built_in_shell.h"
#include "uefi/protocol/pci_io.h"

namespace bootselect {

namespace {

constexpr UINT16 ClassCode(UINT8 BaseClass, UINT8 SubClass) { return static_cast<UINT16>((BaseClass << 8) | SubClass); }

// Connected in this order, so a disk's IDE or SATA path is there before a
// RAID driver looks for its members.
constexpr UINT8 StorageSubClasses[] = {PCI_SUBCLASS_IDE, PCI_SUBCLASS_SATA, PCI_SUBCLASS_RAID};

FastBootPolicy *Policy() { return State().FastBoot.Policy; }

BOOLEAN BeginsWithShellNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *shell = BuiltInShellPath();
  const UINTN length = DevicePathNodeLength(shell);
  return DevicePathNodeLength(Path) == length && common::CompareBytes(Path, shell, length) == 0 ? TRUE : FALSE;
}

}  // namespace

void ConnectPciClass(UINT8 BaseClass, UINT8 SubClass) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(FindPciHandlesByClass(BaseClass, SubClass, &count, &handles))) return;
  for (UINTN i = 0; i < count; ++i) BootServices()->ConnectController(handles[i], nullptr, nullptr, TRUE);
  PoolRelease(handles);
}

EFI_STATUS ConnectAllStorage() {
  for (UINT8 subClass : StorageSubClasses) ConnectPciClass(PCI_CLASS_MASS_STORAGE, subClass);
  return EFI_SUCCESS;
}

void ConnectPathStepwise(const EFI_DEVICE_PATH_PROTOCOL *Path) { ConnectDevicePathSteps(Path, TRUE); }

EFI_STATUS ConnectLastBootController() {
  const EFI_DEVICE_PATH_PROTOCOL *recorded = RecordedBootPath();
  if (recorded == nullptr) return EFI_NOT_FOUND;
  // The shell lives in the firmware volume: there is no controller to start.
  if (BeginsWithShellNode(recorded)) return EFI_SUCCESS;
  auto *remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(recorded);
  EFI_HANDLE controller = nullptr;
  EFI_STATUS status = BootServices()->LocateDevicePath(&EFI_PCI_IO_PROTOCOL_GUID, &remaining, &controller);
  if (EFI_ERROR(status)) return status;
  auto *pciIo = ProtocolOn<EFI_PCI_IO_PROTOCOL>(controller, EFI_PCI_IO_PROTOCOL_GUID);
  UINT16 classCode = 0;
  if (pciIo == nullptr) return EFI_NOT_FOUND;
  status = pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, PCI_SUBCLASS_OFFSET, 1, &classCode);
  if (EFI_ERROR(status)) return status;
  switch (classCode) {
    case ClassCode(PCI_CLASS_MASS_STORAGE, PCI_SUBCLASS_RAID):
      // The disk is one member of an array whose other members sit on any
      // storage controller.
      return ConnectAllStorage();
    case ClassCode(PCI_CLASS_MASS_STORAGE, PCI_SUBCLASS_SATA):
    case ClassCode(PCI_CLASS_MASS_STORAGE, PCI_SUBCLASS_IDE):
      ConnectPathStepwise(recorded);
      return EFI_SUCCESS;
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS FastBootConnectStorage() {
  switch (Policy()->StorageMode) {
    case FastBootStorageLastController:
      return ConnectLastBootController();
    case FastBootStorageAll:
      return ConnectAllStorage();
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS FastBootConnectNvme() {
  if (Policy()->ConnectNvme != 0) ConnectPciClass(PCI_CLASS_MASS_STORAGE, PCI_SUBCLASS_NVM);
  return EFI_SUCCESS;
}

EFI_STATUS FastBootConnectUfs() {
  if (Policy()->ConnectUfs != 0) ConnectPciClass(PCI_CLASS_MASS_STORAGE, PCI_SUBCLASS_UFS);
  return EFI_SUCCESS;
}

}  // namespace bootselect
