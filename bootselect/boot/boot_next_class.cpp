// "BootNext" naming a device class rather than an option, and the small steps
// that prepare its devices.
#include "bootselect/boot/legacy_device_order.h"
#include "bootselect/core/boot_flow.h"
#include "bootselect/core/shared_services.h"
#include "zynboot/usb_host_data.h"

namespace bootselect {

namespace {

constexpr UINT16 FirstPlaceholderClass = 0x80;
constexpr UINT16 LastPlaceholderClass = 0x83;
constexpr UINT16 NoDeviceClass = 0xFFFF;
constexpr UINT32 BootNextAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

BOOLEAN IsPlaceholderClass(UINT16 DeviceType) {
  return (DeviceType >= FirstPlaceholderClass && DeviceType <= LastPlaceholderClass) ? TRUE : FALSE;
}

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return (Node->Type == Type && Node->SubType == SubType) ? TRUE : FALSE;
}

// The first hard-drive, CD-ROM or MAC node decides; a USB node before a
// hard-drive node makes it a USB disk. Nodes are read only inside the
// option's path list.
UINT16 DeviceClassOfPath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathLength) {
  if (Path == nullptr) return NoDeviceClass;
  const auto *bytes = reinterpret_cast<const UINT8 *>(Path);
  BOOLEAN onUsb = FALSE;
  for (UINTN at = 0; at + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= PathLength;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + at);
    UINTN length = DevicePathNodeLength(node);
    if (node->Type == END_DEVICE_PATH_TYPE || length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > PathLength - at) {
      break;
    }
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_DP)) onUsb = TRUE;
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP)) return 0x83;
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) return onUsb ? 0x82 : 0x80;
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP)) return 0x81;
    at += length;
  }
  return NoDeviceClass;
}

}  // namespace

EFI_STATUS ConnectIsaBridges() {
  if (BootServices() == nullptr) return EFI_NOT_READY;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(FindPciHandlesByClass(0x06, 0x01, &count, &handles))) return EFI_SUCCESS;
  for (UINTN i = 0; i < count; ++i) BootServices()->ConnectController(handles[i], nullptr, nullptr, FALSE);
  PoolRelease(handles);
  return EFI_SUCCESS;
}

EFI_STATUS DetectBootNextClass() {
  DriverState &state = State();
  state.BootNextByClass = FALSE;
  state.BootNextClass = 0;
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  if (rt == nullptr) return EFI_NOT_READY;
  UINT16 bootNext = 0;
  UINTN size = sizeof(bootNext);
  BOOLEAN haveBootNext =
      (!EFI_ERROR(rt->GetVariable(u"BootNext", &EFI_GLOBAL_VARIABLE, nullptr, &size, &bootNext)) && size == 2) ? TRUE
                                                                                                               : FALSE;
  for (BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    UINT16 deviceType = 0;
    if (!BbsNodeDeviceType(option->FilePath, option->FilePathLength, &deviceType)) continue;
    if (haveBootNext && option->BootOptionNumber == bootNext) {
      state.BootNextClass = deviceType;
      if (IsPlaceholderClass(deviceType)) state.BootNextByClass = TRUE;
    }
    // Stored with the firmware tag, so the firmware may drop it again.
    if (IsPlaceholderClass(deviceType)) option->FirmwareCreated = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS InvokeUsbSupportService() {
  if (BootServices() == nullptr) return EFI_NOT_READY;
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&UsbSupportProtocolGuid, nullptr, &interface)) || interface == nullptr) {
    return EFI_SUCCESS;
  }
  auto *usb = static_cast<UsbSupportProtocol *>(interface);
  if (usb->Slot28Service == nullptr) return EFI_SUCCESS;
  // The stack's contract for this service is its own; the call is all it asks.
  (void)usb->Slot28Service();
  return EFI_SUCCESS;
}

EFI_STATUS ResolveBootNextClass() {
  const DriverState &state = State();
  if (!state.BootNextByClass) return EFI_SUCCESS;
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  if (rt == nullptr) return EFI_NOT_READY;
  // The list is in boot order here: each match overwrites the last, so the
  // variable ends naming the last option of the class.
  for (const BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    if (DeviceClassOfPath(option->FilePath, option->FilePathLength) != state.BootNextClass) continue;
    UINT16 number = option->BootOptionNumber;
    rt->SetVariable(u"BootNext", &EFI_GLOBAL_VARIABLE, BootNextAttributes, sizeof(number), &number);
  }
  return EFI_SUCCESS;
}

}  // namespace bootselect
