// SATA controller driver: one child per port with a drive. AHCI mode gives
// Sata(port,0xFFFF,0) nodes and AHCI disk information; IDE mode gives
// Ata(channel,device,0) nodes and IDE disk information.
#include "sim/devices/device_path_nodes.h"
#include "sim/devices/storage_controllers.h"
#include "uefi/protocol/disk_io.h"

namespace sim::devices {

// Opening BY_DRIVER fails if another driver already holds the controller that way, so nullptr
// covers that case as well as an instance this model didn't make and a function of another kind.
// With testOnly the open is undone before returning, so Supported leaves the controller as it was;
// otherwise a match stays open for the running driver.
PciFunction *OpenPciController(Driver &driver, EFI_HANDLE controller, PciKind kind, bool testOnly) {
  void *iface = nullptr;
  EFI_STATUS s = Bs()->OpenProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, &iface, driver.ImageHandle(), controller,
                                    EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return nullptr;
  PciFunction *f = PciFunction::From(static_cast<EFI_PCI_IO_PROTOCOL *>(iface));
  if (!f || f->Spec().kind != kind || testOnly) {
    Bs()->CloseProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, driver.ImageHandle(), controller);
    // After a test the result only answers yes or no, as the protocol is closed again by now.
    return f && f->Spec().kind == kind ? f : nullptr;
  }
  return f;
}

EFI_STATUS SataDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return OpenPciController(*this, controller, PciKind::Sata, true) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS SataDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  PciFunction *f = OpenPciController(*this, controller, PciKind::Sata, false);
  if (!f) return EFI_UNSUPPORTED;
  const auto &spec = f->Spec();
  Manage(controller, spec.name.empty() ? (spec.ideMode ? u"IDE Controller" : u"AHCI SATA Controller") : spec.name);
  const dp::Bytes parent = dp::Copy(DevicePathOf(controller));
  for (const auto &port : spec.sataPorts) {
    // A copy, so the ATAPI overrides below don't alter the function's spec.
    Media media = port.media;
    if (port.atapi) {
      media.blockSize = 2048;
      media.removable = true;
    }
    DiskUnit unit;
    unit.block = std::make_unique<BlockDevice>(media);
    // IDE puts two drives on a channel: port 3 becomes channel 1, device 1. In AHCI mode port 3
    // stays channel 3, with 0xFFFF meaning no port multiplier.
    uint32_t channel = spec.ideMode ? port.port / 2 : port.port;
    uint32_t device = spec.ideMode ? port.port % 2 : 0xFFFF;
    unit.identity = std::make_unique<DiskIdentity>(
        port.atapi ? DiskIdentity::Kind::Atapi : DiskIdentity::Kind::Ata,
        spec.ideMode ? EFI_DISK_INFO_IDE_INTERFACE_GUID : EFI_DISK_INFO_AHCI_INTERFACE_GUID, media, channel, device);
    dp::Bytes node = spec.ideMode ? nodes::Atapi(static_cast<uint8_t>(channel), static_cast<uint8_t>(device))
                                  : nodes::Sata(port.port);
    EFI_HANDLE child = CreateChild(controller, EFI_PCI_IO_PROTOCOL_GUID, dp::Append(dp::AsPath(parent), node),
                                   {{&EFI_BLOCK_IO_PROTOCOL_GUID, unit.block->BlockIo()},
                                    {&EFI_BLOCK_IO2_PROTOCOL_GUID, unit.block->BlockIo2()},
                                    {&EFI_DISK_INFO_PROTOCOL_GUID, unit.identity->Protocol()}});
    if (child) NameChild(controller, child, dp::Ucs2(media.model));
    // The child handle carries raw pointers to these objects, so the driver must keep them. Moving
    // the unit moves only its owning pointers, and the installed interfaces keep their addresses.
    units_.push_back(std::move(unit));
  }
  return EFI_SUCCESS;
}

}  // namespace sim::devices
