// Controller hooks: USB host controllers, RAID controllers held by a
// blocking driver, the pre-discovery call, the boot-mode device filter and
// the option ROM policy published for the legacy BIOS.
#include "bootselect/platform/controller_hooks.h"

#include "bootselect/core/boot_flow.h"
#include "bootselect/core/shared_services.h"
#include "bootselect/core/startup.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/pci_io.h"
#include "zynboot/legacy_boot.h"

namespace bootselect {

namespace {

constexpr UINT64 LegacyRomDisplayAttributes =
    EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;

// CsmPolicyBytes: byte 0 the boot device filter, bytes 1 to 4 the option ROM
// policy of a group of PCI base classes.
enum : UINTN { BootModeByte = 0, NetworkRomByte = 1, StorageRomByte = 2, DisplayRomByte = 3, OtherRomByte = 4 };
constexpr UINT8 LegacyDevicesOnly = 1;
constexpr UINT8 UefiDevicesOnly = 2;

struct RomClassByte {
  UINT8 BaseClass;
  UINTN Byte;
};
constexpr RomClassByte RomPolicyBytes[] = {
    {PCI_CLASS_MASS_STORAGE, StorageRomByte},
    {PCI_CLASS_NETWORK, NetworkRomByte},
    {PCI_CLASS_DISPLAY, DisplayRomByte},
};

// The ROM kinds each policy value lets run; any value past the table allows
// both.
struct RomPolicyValue {
  BOOLEAN Uefi;
  BOOLEAN Legacy;
};
constexpr RomPolicyValue RomPolicyValues[] = {
    {FALSE, FALSE},  // 0
    {TRUE, FALSE},   // 1
    {FALSE, TRUE},   // 2
};

// Marker protocols carry a NULL interface, so presence is the status alone.
BOOLEAN HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  void *interface = nullptr;
  return (Handle != nullptr && !EFI_ERROR(BootServices()->HandleProtocol(Handle, &Guid, &interface))) ? TRUE : FALSE;
}

EFI_STATUS ReadBaseClass(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 *BaseClass) {
  return PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_BASE_CLASS_OFFSET, 1, BaseClass);
}

// Finds the UEFI display driver of the controller behind PciIo and, unless
// the platform exempts it, disconnects it so the legacy video ROM owns the
// hardware.
EFI_STATUS ReleaseDisplayForLegacyRom(EFI_PCI_IO_PROTOCOL *PciIo) {
  EFI_BOOT_SERVICES *bs = BootServices();
  DriverState &state = State();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE controller = nullptr;
  for (UINTN i = 0; i < count && controller == nullptr; ++i) {
    if (ProtocolOn<EFI_PCI_IO_PROTOCOL>(handles[i], EFI_PCI_IO_PROTOCOL_GUID) == PciIo) controller = handles[i];
  }
  PoolRelease(handles);
  if (controller == nullptr) return EFI_NOT_FOUND;
  state.DisplayController = controller;

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN entryCount = 0;
  EFI_HANDLE displayDriver = nullptr;
  if (!EFI_ERROR(bs->OpenProtocolInformation(controller, &EFI_PCI_IO_PROTOCOL_GUID, &entries, &entryCount))) {
    for (UINTN i = 0; i < entryCount && displayDriver == nullptr; ++i) {
      if ((entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
          HasProtocol(entries[i].ControllerHandle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) {
        displayDriver = entries[i].AgentHandle;
      }
    }
    PoolRelease(entries);
  }
  if (displayDriver == nullptr) return EFI_NOT_FOUND;
  if (HasProtocol(displayDriver, GopHookExemptProtocolGuid)) return EFI_SUCCESS;

  status = bs->DisconnectController(controller, nullptr, nullptr);
  if (EFI_ERROR(status)) return status;
  UINT64 supported = 0;
  status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &supported);
  if (EFI_ERROR(status)) return status;
  return PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, supported & LegacyRomDisplayAttributes, nullptr);
}

EFI_STATUS EFIAPI CheckUefiRomByClass(RomPolicyByClassProtocol *This, UINT8 BaseClass) {
  (void)This;
  return CheckRomLaunchPolicy(BaseClass, TRUE);
}

EFI_STATUS EFIAPI CheckUefiRomByHandle(RomPolicyByHandleProtocol *This, EFI_HANDLE Controller) {
  (void)This;
  void *interface = nullptr;
  EFI_STATUS status = BootServices()->HandleProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  UINT8 baseClass = 0;
  status = ReadBaseClass(static_cast<EFI_PCI_IO_PROTOCOL *>(interface), &baseClass);
  if (EFI_ERROR(status)) return status;
  return CheckRomLaunchPolicy(baseClass, TRUE);
}

void EFIAPI OnRomPolicyDone(EFI_EVENT, void *) { State().RomPolicyDone = TRUE; }

// Static, as the legacy BIOS side keeps the pointers for the life of the
// boot.
RomPolicyByClassProtocol gRomPolicyByClass = {CheckUefiRomByClass, ProcessLegacyRom};
RomPolicyByHandleProtocol gRomPolicyByHandle = {CheckUefiRomByHandle, ProcessLegacyRom};

}  // namespace

EFI_STATUS CheckRomLaunchPolicy(UINT8 BaseClass, BOOLEAN IsUefiRom) {
  UINTN byte = OtherRomByte;
  for (const RomClassByte &entry : RomPolicyBytes) {
    if (entry.BaseClass == BaseClass) byte = entry.Byte;
  }
  UINT8 value = State().CsmPolicyBytes[byte];
  RomPolicyValue allowed = {TRUE, TRUE};
  if (value < sizeof(RomPolicyValues) / sizeof(RomPolicyValues[0])) allowed = RomPolicyValues[value];
  return (IsUefiRom ? allowed.Uefi : allowed.Legacy) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

void EFIAPI ProcessLegacyRom(LegacyRomContext *Context) {
  DriverState &state = State();
  if (Context == nullptr) {
    // The legacy BIOS is done with the ROMs it shadows before step 42: the
    // display controller gets its UEFI driver back. Later calls are for ROMs
    // that stay, so nothing is reconnected.
    if (state.DisplayReleased && !state.RomPolicyDone) {
      BootServices()->ConnectController(state.DisplayController, nullptr, nullptr, TRUE);
    }
    return;
  }
  if (Context->PciIo == nullptr || Context->Launch == 0) return;
  UINT8 baseClass = 0;
  if (EFI_ERROR(ReadBaseClass(Context->PciIo, &baseClass))) return;
  if (EFI_ERROR(CheckRomLaunchPolicy(baseClass, FALSE))) {
    Context->Launch = 0;
    return;
  }
  Context->Launch = 1;
  if (baseClass == PCI_CLASS_DISPLAY && !EFI_ERROR(ReleaseDisplayForLegacyRom(Context->PciIo))) {
    state.DisplayReleased = TRUE;
  }
}

EFI_STATUS ConnectUsbHostControllers() {
  if (BootServices() == nullptr) return EFI_NOT_READY;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(FindPciHandlesByClass(PCI_CLASS_SERIAL_BUS, PCI_SUBCLASS_USB, &count, &handles))) return EFI_SUCCESS;
  for (UINTN i = 0; i < count; ++i) BootServices()->ConnectController(handles[i], nullptr, nullptr, TRUE);
  PoolRelease(handles);
  return EFI_SUCCESS;
}

EFI_STATUS ReleaseRaidControllers() {
  EFI_BOOT_SERVICES *bs = BootServices();
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  if (bs == nullptr || rt == nullptr) return EFI_NOT_READY;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(FindPciHandlesByClass(PCI_CLASS_MASS_STORAGE, PCI_SUBCLASS_RAID, &count, &handles))) return EFI_SUCCESS;
  auto owner = PoolOwner(handles);
  UINT8 blocking = 0;
  UINTN size = RaidDriverBlockingStatusSize;
  if (EFI_ERROR(rt->GetVariable(u"RaidDriverBlockingStatus", &PlatformStateVariableGuid, nullptr, &size, &blocking)) ||
      blocking == 0) {
    return EFI_SUCCESS;
  }
  for (UINTN i = 0; i < count; ++i) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN entryCount = 0;
    if (!EFI_ERROR(bs->OpenProtocolInformation(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &entries, &entryCount))) {
      // Only the blocking driver's plain BY_DRIVER open is undone; an
      // exclusive open belongs to a driver that must keep the controller.
      for (UINTN e = 0; e < entryCount; ++e) {
        if (entries[e].Attributes != EFI_OPEN_PROTOCOL_BY_DRIVER) continue;
        bs->CloseProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, entries[e].AgentHandle,
                          entries[e].ControllerHandle);
      }
      PoolRelease(entries);
    }
    bs->ConnectController(handles[i], nullptr, nullptr, TRUE);
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunPreDiscoveryHook() {
  if (BootServices() == nullptr) return EFI_NOT_READY;
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&PreDiscoveryHookProtocolGuid, nullptr, &interface)) ||
      interface == nullptr) {
    return EFI_SUCCESS;
  }
  auto *hook = static_cast<PreDiscoveryHookProtocol *>(interface);
  if (hook->BeforeDiscovery != nullptr) (void)hook->BeforeDiscovery();
  return EFI_SUCCESS;
}

BOOLEAN BootModeDeviceFilter(const BootDevice *Device) {
  const DriverState &state = State();
  if (!state.LegacyBiosPresent) return FALSE;
  switch (state.CsmPolicyBytes[BootModeByte]) {
    case LegacyDevicesOnly:
      return Device->BbsEntry == nullptr ? TRUE : FALSE;
    case UefiDevicesOnly:
      return Device->BbsEntry != nullptr ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

EFI_STATUS OnLegacyBiosAvailable() {
  DriverState &state = State();
  state.LegacyBiosPresent = TRUE;
  EFI_HANDLE handle = nullptr;
  UINTN size = sizeof(handle);
  EFI_STATUS status = BootServices()->LocateHandle(ByProtocol, &EFI_LEGACY_BIOS_PROTOCOL_GUID, nullptr, &size, &handle);
  if (EFI_ERROR(status)) return status;
  // Start-up assumed no legacy BIOS; its "Setup" choices apply after all.
  state.CsmPolicyBytes[BootModeByte] = state.CsmSetupCopy[BootModeByte];
  state.CsmPolicyBytes[DisplayRomByte] = state.CsmSetupCopy[DisplayRomByte];
  if (EFI_ERROR(NotifyOnProtocol(&OptionRomPolicyDoneGuid, OnRomPolicyDone, &state.RomPolicyDoneEvent,
                                 &state.RomPolicyDoneRegistration))) {
    state.RomPolicyDoneEvent = nullptr;
  }
  return BootServices()->InstallMultipleProtocolInterfaces(&handle, &RomPolicyByClassProtocolGuid, &gRomPolicyByClass,
                                                           &RomPolicyByHandleProtocolGuid, &gRomPolicyByHandle,
                                                           nullptr);
}

}  // namespace bootselect
