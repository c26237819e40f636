// Connecting the consoles: display controllers, the "ConOut" and "ConIn"
// device paths, and at last every device, with the USB settle delay and the
// check of a recorded floppy controller.
#include "bootselect/console/console_connect.h"

#include "bootselect/core/boot_flow.h"
#include "hw/hw.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/pci_io.h"
#include "zynboot/platform_data.h"
#include "zynboot/usb_host_data.h"

namespace bootselect {

namespace {

constexpr UINT8 PciClassDisplay = 0x03;

constexpr UINT16 PostCodePort = 0x80;
constexpr UINT8 PostCodeSettleDelay = 0x33;
constexpr UINTN SettleDelayMicroseconds = 1000000;

// Floppy controllers under an ISA bridge, in the order they are looked for.
constexpr UINT32 FloppyControllerIds[] = {EisaPnpId(0x0604), EisaPnpId(0x0700)};

// The 8-bit sum of bytes 0, 1 and 3 of the USB stack's record; 0 without
// the stack.
UINT8 UsbStackSettleSum() {
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&UsbSupportProtocolGuid, nullptr, &interface)) || interface == nullptr) {
    return 0;
  }
  auto *usb = static_cast<UsbSupportProtocol *>(interface);
  if (usb->Slot08Record == nullptr) return 0;
  UsbStackRecord record = {};
  usb->Slot08Record(&record);
  return static_cast<UINT8>(record.Bytes[0] + record.Bytes[1] + record.Bytes[3]);
}

// Whether "Setup" asks for a boot delay (a platform that waits anyway needs
// no settle delay of its own); FALSE when it cannot be read.
BOOLEAN SetupBootDelayRequested() {
  UINT8 seconds = 0;
  return ReadSetupByte(SetupBootDelayOffset, &seconds) && seconds != 0 ? TRUE : FALSE;
}

// USB devices need time to appear after their controllers start, unless the
// stack reports them there already or the platform waits at its boot delay.
void SettleDelay() {
  if (UsbStackSettleSum() != 0 || SetupBootDelayRequested()) return;
  hw::IoWrite8(PostCodePort, PostCodeSettleDelay);
  BootServices()->Stall(SettleDelayMicroseconds);
}

// A floppy controller without a drive would only be a dead boot device, so
// it is let go again. Only the bridge the fast-boot connection recorded is
// looked at.
void ReleaseEmptyFloppyController() {
  const IsaBridgeRecord &bridge = State().RecordedIsaBridge;
  if (bridge.DevicePath == nullptr) return;
  EFI_BOOT_SERVICES *bs = BootServices();
  for (UINT32 hid : FloppyControllerIds) {
    ACPI_HID_DEVICE_PATH node = AcpiHidNode(hid);
    auto path = PoolOwner(DpAddNode(bridge.DevicePath, &node.Header));
    if (!path) continue;
    EFI_DEVICE_PATH_PROTOCOL *remaining = path.Get();
    EFI_HANDLE controller = nullptr;
    if (EFI_ERROR(bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &controller)) ||
        !IsDevicePathEndType(remaining)) {
      continue;
    }
    if (ProtocolOn<void>(controller, EFI_BLOCK_IO_PROTOCOL_GUID) == nullptr) {
      bs->DisconnectController(bridge.Handle, nullptr, controller);
    }
    return;
  }
}

}  // namespace

void ConnectConsoleVariable(const CHAR16 *Name) {
  void *buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status = VarReadAlloc(Name, &EFI_GLOBAL_VARIABLE, nullptr, &size, &buffer);
  auto owner = PoolOwner(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(buffer));
  if (EFI_ERROR(status) || !owner) return;
  // A stored path is the user's (or a tool's) and may be anything.
  if (EFI_ERROR(DpValidate(owner.Get()))) return;
  ConnectDevicePathChain(owner.Get());
}

// Add-in cards come first: a user who fitted one wants the console on it.
EFI_STATUS ConnectDisplayControllers() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(FindPciHandlesByBaseClass(PciClassDisplay, &count, &handles))) return EFI_NOT_FOUND;
  auto owner = PoolOwner(handles);
  EFI_DEVICE_PATH_PROTOCOL *addIn = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *onboard = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(handles[i]);
    auto *pciIo = ProtocolOn<EFI_PCI_IO_PROTOCOL>(handles[i], EFI_PCI_IO_PROTOCOL_GUID);
    if (path == nullptr || pciIo == nullptr) continue;
    UINT64 attributes = 0;
    const bool embedded = !EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes)) &&
                          (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0;
    if (embedded) {
      onboard = DpAddInstanceFree(onboard, path);
    } else {
      addIn = DpAddInstanceFree(addIn, path);
    }
  }
  auto onboardOwner = PoolOwner(onboard);
  auto joined = PoolOwner(DpAddInstanceFree(addIn, onboard));
  ConnectDevicePathChain(joined.Get());
  return EFI_SUCCESS;
}

EFI_STATUS ConnectConOut() {
  ConnectConsoleVariable(u"ConOut");
  return EFI_SUCCESS;
}

EFI_STATUS ConnectConIn() {
  ConnectConsoleVariable(u"ConIn");
  return EFI_SUCCESS;
}

EFI_STATUS ConnectAllDevices() {
  const DriverState &state = State();
  EFI_BOOT_SERVICES *bs = BootServices();
  for (UINTN i = 0; i < state.StartupHandleCount; ++i) {
    bs->ConnectController(state.StartupHandles[i], nullptr, nullptr, TRUE);
  }
  SettleDelay();
  ReleaseEmptyFloppyController();
  return EFI_SUCCESS;
}

}  // namespace bootselect
