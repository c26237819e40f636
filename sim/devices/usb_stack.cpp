// The USB stack: the host controller's bus driver makes one USB(port,0)
// child with EFI_USB_IO_PROTOCOL per attached device (descriptors, string
// descriptors in US English), and the mass-storage driver puts Block I/O on
// mass-storage interfaces.
#include <cstring>

#include "sim/devices/device_path_nodes.h"
#include "sim/devices/storage_controllers.h"

namespace sim::devices {

// Models one USB device as a fixed set of descriptors plus a protocol table. The constructor
// derives everything from the spec, and the static callbacks find their device again through
// OwnerOf. Io() hands out the address of a member, so a device must stay where it was built for as
// long as its handle exists.
class UsbDevice {
 public:
  explicit UsbDevice(const UsbDeviceSpec &spec) : spec_(spec) {
    // String indexes 1, 2 and 3 are the ids GetStringDescriptor understands. An empty string gets
    // index 0, which in USB means that the device has no such string.
    device_ = {18,
               USB_DESC_TYPE_DEVICE,
               0x0200,
               0,
               0,
               0,
               64,
               spec.vendorId,
               spec.productId,
               0x0100,
               static_cast<UINT8>(spec.manufacturer.empty() ? 0 : 1),
               static_cast<UINT8>(spec.product.empty() ? 0 : 2),
               static_cast<UINT8>(spec.serialNumber.empty() ? 0 : 3),
               1};
    // The total length covers the configuration (9), the interface (9) and its 7-byte endpoints:
    // 25 for a keyboard with one endpoint, 32 for mass storage with two. It has to agree with the
    // endpoint count in interface_.
    config_ = {9, USB_DESC_TYPE_CONFIG, static_cast<UINT16>(9 + 9 + (spec.keyboard ? 7 : 14)), 1, 1, 0, 0x80, 50};
    // A keyboard is HID class 3 with the boot subclass and keyboard protocol. The endpoint count,
    // 1 or 2, also bounds GetEndpointDescriptor.
    if (spec.keyboard)
      interface_ = {9, USB_DESC_TYPE_INTERFACE, 0, 0, 1, 0x03, 0x01, 0x01, 0};
    else
      interface_ = {9, USB_DESC_TYPE_INTERFACE, 0, 0, 2, USB_MASS_STORE_CLASS, USB_MASS_STORE_SCSI, USB_MASS_STORE_BOT,
                    0};
    // Both kinds use IN endpoint 1; only the transfer type differs, interrupt (0x03) for a
    // keyboard and bulk (0x02) for storage.
    endpoints_[0] = {7,
                     USB_DESC_TYPE_ENDPOINT,
                     static_cast<UINT8>(spec.keyboard ? 0x81 : 0x81),
                     static_cast<UINT8>(spec.keyboard ? 0x03 : 0x02),
                     512,
                     0};
    // Bulk OUT endpoint 2 is filled in for a keyboard too, but its NumEndpoints of 1 keeps it from
    // being reported.
    endpoints_[1] = {7, USB_DESC_TYPE_ENDPOINT, 0x02, 0x02, 512, 0};
    // The initializers are positional, so they must follow the member order of
    // EFI_USB_IO_PROTOCOL.
    io_.proto = {ControlTransfer,
                 BulkTransfer,
                 AsyncInterrupt,
                 SyncInterrupt,
                 Isochronous,
                 AsyncIsochronous,
                 GetDeviceDescriptor,
                 GetConfigDescriptor,
                 GetInterfaceDescriptor,
                 GetEndpointDescriptor,
                 GetStringDescriptor,
                 GetSupportedLanguages,
                 PortReset};
    io_.owner = this;
  }
  EFI_USB_IO_PROTOCOL *Io() { return &io_.proto; }
  const UsbDeviceSpec &Spec() const { return spec_; }
  // Recognises this model's own instances by their callback address before OwnerOf is applied,
  // because a protocol made elsewhere has no UsbDevice behind it. Null or foreign instances give
  // nullptr.
  static UsbDevice *From(EFI_USB_IO_PROTOCOL *io) {
    return io && io->UsbGetDeviceDescriptor == GetDeviceDescriptor ? OwnerOf<UsbDevice>(io) : nullptr;
  }

 private:
  // Reports success without looking at the request's contents or touching the data buffer, so a
  // caller reading data gets its own buffer back unchanged.
  static EFI_STATUS EFIAPI ControlTransfer(EFI_USB_IO_PROTOCOL *, EFI_USB_DEVICE_REQUEST *request,
                                           EFI_USB_DATA_DIRECTION, UINT32, void *, UINTN, UINT32 *status) {
    if (!request || !status) return EFI_INVALID_PARAMETER;
    *status = EFI_USB_NOERROR;
    return EFI_SUCCESS;
  }
  // Storage traffic does not pass through here: UsbMassStorageDriver builds its BlockDevice
  // straight from the spec's media.
  static EFI_STATUS EFIAPI BulkTransfer(EFI_USB_IO_PROTOCOL *, UINT8, void *, UINTN *, UINTN, UINT32 *status) {
    if (status) *status = EFI_USB_ERR_STALL;
    return EFI_DEVICE_ERROR;
  }
  // Accepts the request but never calls the callback, so no input arrives this way.
  static EFI_STATUS EFIAPI AsyncInterrupt(EFI_USB_IO_PROTOCOL *, UINT8, BOOLEAN, UINTN, UINTN,
                                          EFI_ASYNC_USB_TRANSFER_CALLBACK, void *) {
    return EFI_SUCCESS;
  }
  // Behaves like an interrupt endpoint with nothing to send: NAK, then a timeout.
  static EFI_STATUS EFIAPI SyncInterrupt(EFI_USB_IO_PROTOCOL *, UINT8, void *, UINTN *, UINTN, UINT32 *status) {
    if (status) *status = EFI_USB_ERR_NAK;
    return EFI_TIMEOUT;
  }
  static EFI_STATUS EFIAPI Isochronous(EFI_USB_IO_PROTOCOL *, UINT8, void *, UINTN, UINT32 *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI AsyncIsochronous(EFI_USB_IO_PROTOCOL *, UINT8, void *, UINTN,
                                            EFI_ASYNC_USB_TRANSFER_CALLBACK, void *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *d) {
    if (!d) return EFI_INVALID_PARAMETER;
    *d = OwnerOf<UsbDevice>(This)->device_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetConfigDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *d) {
    if (!d) return EFI_INVALID_PARAMETER;
    *d = OwnerOf<UsbDevice>(This)->config_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *d) {
    if (!d) return EFI_INVALID_PARAMETER;
    *d = OwnerOf<UsbDevice>(This)->interface_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8 index,
                                                 EFI_USB_ENDPOINT_DESCRIPTOR *d) {
    auto *self = OwnerOf<UsbDevice>(This);
    // A null descriptor also yields EFI_NOT_FOUND here, unlike in the other descriptor getters.
    if (!d || index >= self->interface_.NumEndpoints) return EFI_NOT_FOUND;
    *d = self->endpoints_[index];
    return EFI_SUCCESS;
  }
  // Index 1 manufacturer, 2 product, 3 serial number; only US English.
  static EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 lang, UINT8 id, CHAR16 **out) {
    if (!out) return EFI_INVALID_PARAMETER;
    const auto &s = OwnerOf<UsbDevice>(This)->spec_;
    if (lang != USB_US_LANG_ID) return EFI_NOT_FOUND;
    // Id 0 and ids above 3 select no string and end in the same EFI_NOT_FOUND as an empty one.
    const std::u16string *text = id == 1 ? &s.manufacturer : id == 2 ? &s.product : id == 3 ? &s.serialNumber : nullptr;
    if (!text || text->empty()) return EFI_NOT_FOUND;
    *out = PoolString(*text);
    return *out ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  static EFI_STATUS EFIAPI GetSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **table, UINT16 *size) {
    if (!table || !size) return EFI_INVALID_PARAMETER;
    // The table is the device's own member, not a pool copy, so the caller must not free it. The
    // size is in bytes: 2 for the single language.
    auto *self = OwnerOf<UsbDevice>(This);
    *table = &self->languages_;
    *size = sizeof self->languages_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI PortReset(EFI_USB_IO_PROTOCOL *) { return EFI_SUCCESS; }

  // A copy, so the pointers UsbSpecOf returns stay valid as long as the device does.
  UsbDeviceSpec spec_;
  EFI_USB_DEVICE_DESCRIPTOR device_{};
  EFI_USB_CONFIG_DESCRIPTOR config_{};
  EFI_USB_INTERFACE_DESCRIPTOR interface_{};
  EFI_USB_ENDPOINT_DESCRIPTOR endpoints_[2]{};
  UINT16 languages_ = USB_US_LANG_ID;
  Bound<EFI_USB_IO_PROTOCOL, UsbDevice> io_{};
};

// The result points into the device, which UsbBusDriver owns through devices_.
const UsbDeviceSpec *UsbSpecOf(EFI_USB_IO_PROTOCOL *usbIo) {
  UsbDevice *d = UsbDevice::From(usbIo);
  return d ? &d->Spec() : nullptr;
}

UsbBusDriver::UsbBusDriver() : Driver(u"Usb Bus Driver") {}
// Defined here because the header only declares UsbDevice, and destroying the unique_ptrs needs
// the complete type.
UsbBusDriver::~UsbBusDriver() = default;

EFI_STATUS UsbBusDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return OpenPciController(*this, controller, PciKind::UsbHost, true) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS UsbBusDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  PciFunction *f = OpenPciController(*this, controller, PciKind::UsbHost, false);
  if (!f) return EFI_UNSUPPORTED;
  Manage(controller, f->Spec().name.empty() ? u"Usb Universal Host Controller" : f->Spec().name);
  const dp::Bytes parent = dp::Copy(DevicePathOf(controller));
  for (const auto &spec : f->Spec().usbDevices) {
    // The device is stored before its protocol is published. Growing the vector moves only the
    // unique_ptr, so the address from Io() stays good for children made earlier.
    devices_.push_back(std::make_unique<UsbDevice>(spec));
    UsbDevice *d = devices_.back().get();
    EFI_HANDLE child =
        CreateChild(controller, EFI_PCI_IO_PROTOCOL_GUID, dp::Append(dp::AsPath(parent), nodes::Usb(spec.port, 0)),
                    {{&EFI_USB_IO_PROTOCOL_GUID, d->Io()}});
    // A child that could not be created is skipped and the remaining devices still get theirs;
    // Start succeeds either way.
    if (child) NameChild(controller, child, u"Usb Device");
  }
  return EFI_SUCCESS;
}

EFI_STATUS UsbMassStorageDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *iface = nullptr;
  // Opening BY_DRIVER doubles as the test that no driver holds the interface yet; a handle already
  // managed fails here.
  if (Bs()->OpenProtocol(controller, &EFI_USB_IO_PROTOCOL_GUID, &iface, image_, controller,
                         EFI_OPEN_PROTOCOL_BY_DRIVER) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  auto *io = static_cast<EFI_USB_IO_PROTOCOL *>(iface);
  EFI_USB_INTERFACE_DESCRIPTOR d{};
  EFI_STATUS s = io->UsbGetInterfaceDescriptor(io, &d);
  // The probe must give the protocol back on every path, or its own open would make the BY_DRIVER
  // open in Start fail.
  Bs()->CloseProtocol(controller, &EFI_USB_IO_PROTOCOL_GUID, image_, controller);
  if (EFI_ERROR(s) || d.InterfaceClass != USB_MASS_STORE_CLASS) return EFI_UNSUPPORTED;
  // The media comes from the device's spec, so only instances made by UsbDevice can be served.
  return UsbSpecOf(io) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS UsbMassStorageDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *iface = nullptr;
  EFI_STATUS s = OpenByDriver(controller, EFI_USB_IO_PROTOCOL_GUID, &iface);
  if (EFI_ERROR(s)) return s;
  const UsbDeviceSpec *spec = UsbSpecOf(static_cast<EFI_USB_IO_PROTOCOL *>(iface));
  if (!spec) return EFI_UNSUPPORTED;
  Media media = spec->media;
  DiskUnit unit;
  unit.block = std::make_unique<BlockDevice>(media);
  unit.identity =
      std::make_unique<DiskIdentity>(DiskIdentity::Kind::Usb, EFI_DISK_INFO_USB_INTERFACE_GUID, media, 0, 0);
  EFI_HANDLE h = controller;
  // Passing the existing handle adds the protocols to it; a null handle would create a new one.
  s = Bs()->InstallMultipleProtocolInterfaces(&h, &EFI_BLOCK_IO_PROTOCOL_GUID, unit.block->BlockIo(),
                                              &EFI_BLOCK_IO2_PROTOCOL_GUID, unit.block->BlockIo2(),
                                              &EFI_DISK_INFO_PROTOCOL_GUID, unit.identity->Protocol(), nullptr);
  if (EFI_ERROR(s)) return s;
  Manage(controller, spec->product);
  // The installed interfaces belong to objects held by unique_ptr, so moving the unit leaves their
  // addresses unchanged. Without this step they would be destroyed when Start returns.
  units_.push_back(std::move(unit));
  return EFI_SUCCESS;
}

}  // namespace sim::devices
