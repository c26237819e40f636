// The consoles of a fast boot: video (a legacy video ROM when the last boot
// was a legacy one), the console markers, USB as the policy asks, PS/2
// devices under the ISA bridges and the serial ports.
#include "bootselect/boot/fast_boot.h"
#include "bootselect/core/boot_flow.h"
#include "uefi/protocol/pci_io.h"
#include "zynboot/platform_data.h"
#include "zynboot/usb_host_data.h"

namespace bootselect {

namespace {

constexpr UINT64 LegacyVideoAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                         EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY |
                                         EFI_PCI_IO_ATTRIBUTE_VGA_IO;
static_assert(LegacyVideoAttributes == 0x718);

// What sits behind a PCI-to-ISA bridge for a PS/2 console.
constexpr UINT32 Ps2Devices[] = {EisaPnpId(0x0303), EisaPnpId(0x0F03)};  // keyboard, mouse
constexpr UINT32 SerialPortId = EisaPnpId(0x0501);

FastBootPolicy *Policy() { return State().FastBoot.Policy; }

BOOLEAN TryVideoRom(EFI_HANDLE Handle, EFI_LEGACY_BIOS_PROTOCOL *LegacyBios, BOOLEAN SkipEmbedded) {
  auto *pciIo = ProtocolOn<EFI_PCI_IO_PROTOCOL>(Handle, EFI_PCI_IO_PROTOCOL_GUID);
  UINT8 baseClass = 0;
  if (pciIo == nullptr || EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, PCI_BASE_CLASS_OFFSET, 1, &baseClass)) ||
      baseClass != PCI_CLASS_DISPLAY || HandlePath(Handle) == nullptr) {
    return FALSE;
  }
  if (SkipEmbedded) {
    UINT64 attributes = 0;
    if (!EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes)) &&
        (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0) {
      return FALSE;
    }
  }
  UINT64 supported = 0;
  if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationSupported, 0, &supported))) supported = 0;
  const UINT64 wanted = supported & LegacyVideoAttributes;
  (void)pciIo->Attributes(pciIo, EfiPciIoAttributeOperationEnable, wanted, nullptr);
  void *rom = nullptr;
  UINTN romSize = 0;
  UINTN flags = 0;
  if (!EFI_ERROR(LegacyBios->CheckPciRom(LegacyBios, Handle, &rom, &romSize, &flags)) &&
      (flags & LEGACY_ROM_INSTALLED) != 0 &&
      !EFI_ERROR(LegacyBios->InstallPciRom(LegacyBios, Handle, &rom, &flags, nullptr, nullptr, nullptr, nullptr))) {
    return TRUE;
  }
  (void)pciIo->Attributes(pciIo, EfiPciIoAttributeOperationDisable, wanted, nullptr);
  return FALSE;
}

// A legacy boot wants the card's legacy video ROM rather than a UEFI display
// driver; without one the display controllers are connected as usual.
void ConnectVideo() {
  const FastBootPolicy *policy = Policy();
  if (policy->NormalConsoles == 0 && policy->LastBootWasUefi != 1) {
    auto *legacy = LocatedProtocol<EFI_LEGACY_BIOS_PROTOCOL>(EFI_LEGACY_BIOS_PROTOCOL_GUID);
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    if (legacy != nullptr && !EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID,
                                                                           nullptr, &count, &handles))) {
      auto owner = PoolOwner(handles);
      if (StartLegacyVideoRom(handles, count, legacy, FALSE) || StartLegacyVideoRom(handles, count, legacy, TRUE)) {
        return;
      }
    }
  }
  (void)ConnectDisplayControllers();
}

// UsbMode 2 hands the USB stack the policy's own device list for the fast
// boot; the list it had is kept so the clean-up can give it back.
void ReplaceUsbDeviceList() {
  FastBootState &fast = State().FastBoot;
  if (auto *usbPolicy = LocatedProtocol<UINT8 *>(UsbPolicyProtocolGuid);
      usbPolicy != nullptr && *usbPolicy != nullptr) {
    fast.UsbPolicyRecord = *usbPolicy;
    fast.SavedUsbPolicyByte = fast.UsbPolicyRecord[FastBootUsbPolicyByte];
    fast.UsbPolicyRecord[FastBootUsbPolicyByte] = 0;
  }
  auto *usb = LocatedProtocol<UsbSupportProtocol>(UsbSupportProtocolGuid);
  if (usb == nullptr || usb->Slot68DeviceList == nullptr) return;
  UINT8 count = 0;
  if (EFI_ERROR(usb->Slot68DeviceList(nullptr, &count, TRUE))) return;
  // The saved list is count + 1 entries, the last one zero; a count of 255
  // could not be given back, so that list is left alone.
  if (count == 0xFF) return;
  const UINT8 saved = static_cast<UINT8>(count + 1);
  auto *list = static_cast<UINT8 *>(PoolAllocZeroed(static_cast<UINTN>(saved) * UsbDeviceListEntrySize));
  if (list == nullptr) return;
  if (EFI_ERROR(usb->Slot68DeviceList(list, &count, TRUE))) {
    PoolRelease(list);
    return;
  }
  PoolRelease(fast.SavedUsbList);
  fast.SavedUsbList = list;
  fast.SavedUsbCount = saved;
  fast.UsbListChanged = TRUE;
  FastBootPolicy *policy = Policy();
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the policy carries the entries' address as a UINT64
  auto *entries = reinterpret_cast<void *>(static_cast<UINTN>(policy->UsbDeviceEntry));
  (void)usb->Slot68DeviceList(entries, policy->UsbDeviceData, FALSE);
}

// UsbMode 0 leaves USB alone; values past 2 name no mode of this driver.
void ConnectUsb() {
  const UINT8 mode = Policy()->UsbMode;
  if (mode != 1 && mode != 2) return;
  if (mode == 2) ReplaceUsbDeviceList();
  (void)ConnectUsbHostControllers();
}

void ConnectPathWithNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 Hid) {
  ACPI_HID_DEVICE_PATH node = AcpiHidNode(Hid);
  auto full = PoolOwner(DpAddNode(Path, &node.Header));
  ConnectDevicePathChain(full.Get());
}

// The bridge is remembered so the connect-all step can let go of a floppy
// controller it finds there without a drive.
void ConnectPs2() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(FindPciHandlesByClass(PCI_CLASS_BRIDGE, PCI_SUBCLASS_ISA, &count, &handles))) return;
  auto owner = PoolOwner(handles);
  IsaBridgeRecord &recorded = State().RecordedIsaBridge;
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(handles[i]);
    if (path == nullptr) continue;
    BootServices()->ConnectController(handles[i], nullptr, nullptr, FALSE);
    for (UINT32 hid : Ps2Devices) ConnectPathWithNode(path, hid);
    EFI_DEVICE_PATH_PROTOCOL *copy = DpClone(path);
    if (copy == nullptr) continue;
    PoolRelease(recorded.DevicePath);
    recorded.Handle = handles[i];
    recorded.DevicePath = copy;
  }
}

// The platform's connect hooks; this build has none.
void RunPlatformConnectHooks() {}

// The ACPI node of a serial port within Path, or NULL.
const EFI_DEVICE_PATH_PROTOCOL *SerialPortNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEndType(node); node = NextDevicePathNode(node)) {
    if (node->Type != ACPI_DEVICE_PATH || DevicePathNodeLength(node) < sizeof(ACPI_HID_DEVICE_PATH)) continue;
    ACPI_HID_DEVICE_PATH acpi;
    common::CopyBytes(&acpi, node, sizeof(acpi));
    if (acpi.HID == SerialPortId) return node;
  }
  return nullptr;
}

void ConnectSerial() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (!EFI_ERROR(FindPciHandlesByClass(PCI_CLASS_SCC, PCI_SUBCLASS_SERIAL, &count, &handles))) {
    for (UINTN i = 0; i < count; ++i) {
      BootServices()->ConnectController(handles[i], nullptr, nullptr, TRUE);
      ConnectDevicePathChain(HandlePath(handles[i]));
    }
    PoolRelease(handles);
  }
  if (EFI_ERROR(
          BootServices()->LocateHandleBuffer(ByProtocol, &FastBootSerialPortProtocolGuid, nullptr, &count, &handles))) {
    return;
  }
  auto owner = PoolOwner(handles);
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(handles[i]);
    // A port's path comes from its bus driver; it is walked only within
    // the validity bound.
    if (path == nullptr || EFI_ERROR(DpValidate(path))) continue;
    const EFI_DEVICE_PATH_PROTOCOL *port = SerialPortNode(path);
    if (port == nullptr) continue;
    BootServices()->ConnectController(handles[i], nullptr, nullptr, TRUE);
    // The chain is connected up to the port itself.
    const UINTN prefix = static_cast<UINTN>(reinterpret_cast<const UINT8 *>(NextDevicePathNode(port)) -
                                            reinterpret_cast<const UINT8 *>(path));
    auto *upToPort = static_cast<UINT8 *>(PoolAlloc(prefix + sizeof(EndEntireNode)));
    if (upToPort == nullptr) continue;
    auto portOwner = PoolOwner(upToPort);
    common::CopyBytes(upToPort, path, prefix);
    common::CopyBytes(upToPort + prefix, &EndEntireNode, sizeof(EndEntireNode));
    ConnectDevicePathChain(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(upToPort));
  }
}

}  // namespace

BOOLEAN StartLegacyVideoRom(const EFI_HANDLE *Handles, UINTN Count, EFI_LEGACY_BIOS_PROTOCOL *LegacyBios,
                            BOOLEAN SkipEmbedded) {
  if (Handles == nullptr || LegacyBios == nullptr) return FALSE;
  for (UINTN i = 0; i < Count; ++i) {
    if (TryVideoRom(Handles[i], LegacyBios, SkipEmbedded)) return TRUE;
  }
  return FALSE;
}

EFI_STATUS FastBootConnectConsoles() {
  const FastBootPolicy *policy = Policy();
  if (policy == nullptr) return EFI_SUCCESS;
  ReportProgressCode(ProgressConsoleOutputStart);
  ConnectVideo();
  (void)MarkConOutDevicesPresent();
  ReportProgressCode(ProgressConsoleInputStart);
  ConnectUsb();
  if (policy->ConnectPs2 != 0) ConnectPs2();
  if (policy->RunConnectHooks != 0) RunPlatformConnectHooks();
  if (policy->ConnectSerial != 0) ConnectSerial();
  (void)MarkConInDevicesPresent();
  return EFI_SUCCESS;
}

}  // namespace bootselect
