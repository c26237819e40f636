// DeviceConnectProtocol: the console and device connection of the boot flow,
// on demand for other components once the boot options are written.
#include "bootselect/console/console_connect.h"
#include "bootselect/core/boot_flow.h"

namespace bootselect {

DeviceConnectProtocol gDeviceConnect = {DEVICE_CONNECT_PROTOCOL_REVISION, ConnectDevicePathOnDemand,
                                        ConnectDeviceClass};

namespace {

constexpr UINT8 PciClassNetwork = 0x02;

// Drivers' Start functions may wait for events, which above
// TPL_APPLICATION never fire; notifications have to defer their connects.
BOOLEAN CalledAtApplicationLevel() {
  EFI_BOOT_SERVICES *bs = BootServices();
  const EFI_TPL caller = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(caller);
  return caller == TPL_APPLICATION ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS ConnectPathOnDemand(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN Recursive) {
  EFI_BOOT_SERVICES *bs = BootServices();
  const EFI_DEVICE_PATH_PROTOCOL *previous = nullptr;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *remaining = DevicePath;
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &handle);
    if (EFI_ERROR(status)) return status;
    if (IsDevicePathEndType(remaining)) return bs->ConnectController(handle, nullptr, nullptr, Recursive);
    // The last connect made no child for the rest of the path.
    if (remaining == previous) return EFI_NOT_FOUND;
    previous = remaining;
    status = bs->ConnectController(handle, nullptr, remaining, FALSE);
    if (EFI_ERROR(status)) return status;
  }
}

EFI_STATUS ConnectNetworkControllers() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(FindPciHandlesByBaseClass(PciClassNetwork, &count, &handles))) return EFI_NOT_FOUND;
  auto owner = PoolOwner(handles);
  EFI_STATUS result = EFI_NOT_FOUND;
  BOOLEAN first = TRUE;
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL *path = HandlePath(handles[i]);
    if (path == nullptr) continue;
    const EFI_STATUS status = ConnectPathOnDemand(path, TRUE);
    // One adapter that comes up is enough for a network boot.
    if (first || (EFI_ERROR(result) && !EFI_ERROR(status))) result = status;
    first = FALSE;
  }
  return result;
}

EFI_STATUS EFIAPI ConnectDevicePathOnDemand(DeviceConnectProtocol *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                            BOOLEAN Recursive) {
  (void)This;
  if (!CalledAtApplicationLevel()) return EFI_UNSUPPORTED;
  if (DevicePath == nullptr) {
    ConnectAllDevices();
    return EFI_SUCCESS;
  }
  // The caller's path is walked node by node by the lookups below.
  if (EFI_ERROR(DpValidate(DevicePath))) return EFI_INVALID_PARAMETER;
  return ConnectPathOnDemand(DevicePath, Recursive);
}

EFI_STATUS EFIAPI ConnectDeviceClass(DeviceConnectProtocol *This, const EFI_GUID *ClassGuid) {
  (void)This;
  if (!CalledAtApplicationLevel()) return EFI_UNSUPPORTED;
  if (ClassGuid == nullptr) return EFI_NOT_FOUND;
  if (GuidEqual(*ClassGuid, ConsoleDeviceClassGuid)) {
    ConnectConsoleVariable(u"ConOut");
    ConnectConsoleVariable(u"ConIn");
    return EFI_SUCCESS;
  }
  if (GuidEqual(*ClassGuid, NetworkDeviceClassGuid)) return ConnectNetworkControllers();
  if (GuidEqual(*ClassGuid, AllDevicesClassGuid)) {
    ConnectAllDevices();
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

void InstallDeviceConnectProtocol() {
  EFI_HANDLE handle = nullptr;
  BootServices()->InstallProtocolInterface(&handle, &DeviceConnectProtocolGuid, EFI_NATIVE_INTERFACE, &gDeviceConnect);
}

}  // namespace bootselect
