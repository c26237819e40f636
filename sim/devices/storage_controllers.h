// Drivers of the storage controllers: SATA (AHCI or IDE mode, disks and
// optical drives), NVMe (namespaces and pass-through) and the USB stack
// (host controller, USB I/O per device, mass storage).
#pragma once

#include <memory>
#include <vector>

#include "sim/devices/block_device.h"
#include "sim/devices/disk_identity.h"
#include "sim/devices/driver_model.h"
#include "sim/devices/pci_bus.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "uefi/protocol/usb_io.h"

namespace sim::devices {

// A disk child: its blocks and its identity.
struct DiskUnit {
  std::unique_ptr<BlockDevice> block;
  std::unique_ptr<DiskIdentity> identity;
};

// Opens PCI I/O BY_DRIVER on a controller whose class matches; the function
// model behind it, or nullptr.
PciFunction *OpenPciController(Driver &driver, EFI_HANDLE controller, PciKind kind, bool testOnly);

class SataDriver final : public Driver {
 public:
  SataDriver() : Driver(u"SATA Controller Driver") {}
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;

 private:
  std::vector<DiskUnit> units_;
};

class NvmePassThruModel;
class NvmeDriver final : public Driver {
 public:
  NvmeDriver();
  ~NvmeDriver() override;
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;

 private:
  std::vector<std::unique_ptr<NvmePassThruModel>> controllers_;
  std::vector<DiskUnit> units_;
};

class UsbDevice;
class UsbBusDriver final : public Driver {
 public:
  UsbBusDriver();
  ~UsbBusDriver() override;
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;

 private:
  std::vector<std::unique_ptr<UsbDevice>> devices_;
};

// Binds a USB I/O handle of a mass-storage interface and puts Block I/O
// (and disk information) on that same handle, as the USB mass storage
// driver does.
class UsbMassStorageDriver final : public Driver {
 public:
  UsbMassStorageDriver() : Driver(u"Usb Mass Storage Driver") {}
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;

 private:
  std::vector<DiskUnit> units_;
};

// The spec of the USB device behind a USB I/O instance this model made.
const UsbDeviceSpec *UsbSpecOf(EFI_USB_IO_PROTOCOL *usbIo);

}  // namespace sim::devices
