/*
 * Binds to PCI functions of class 07/00 and gives each a child handle for its serial port.
 * Supported and Start both sort the remaining path through ForRemaining first, so they agree on
 * what is asked for. Start keeps one Port per managed controller in ports_, whose child stays null
 * until a port is wanted. Teardown takes two calls of Stop: one that names the child, then one
 * with a count of zero that gives the controller back.
 */
#include "sim/devices/serial_controller.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/devices/pci_bus.h"
#include "sim/platform.h"
#include "uefi/protocol/pci_io.h"

namespace sim::devices {
namespace {

constexpr uint32_t kSerialPortHid = EisaPnpId(0x0501);
constexpr uint8_t kSerialBaseClass = 0x07;
constexpr uint8_t kSerialSubClass = 0x00;

enum class Wanted { Port, Nothing, NotOurs };

// A null path asks for whatever children there are, which here is the one port. Otherwise the
// first node decides, by its HID; the UID is not compared here.
Wanted ForRemaining(const EFI_DEVICE_PATH_PROTOCOL *remaining) {
  if (remaining == nullptr) return Wanted::Port;
  if (remaining->Type == END_DEVICE_PATH_TYPE) return Wanted::Nothing;
  return nodes::AcpiHidOf(remaining) == kSerialPortHid ? Wanted::Port : Wanted::NotOurs;
}

}  // namespace

// Held by pointer in ports_, so the address of record stays the same when the vector grows. That
// address is the installed interface, and Stop needs the same one to uninstall it.
struct SerialControllerDriver::Port {
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE child = nullptr;
  SerialPortRecord record{1, 115200};
};

SerialControllerDriver::SerialControllerDriver() : Driver(u"Serial Controller Driver") {}
SerialControllerDriver::~SerialControllerDriver() = default;

SerialControllerDriver::Port *SerialControllerDriver::PortOf(EFI_HANDLE controller) {
  auto it = std::find_if(ports_.begin(), ports_.end(), [&](const auto &p) { return p->controller == controller; });
  return it == ports_.end() ? nullptr : it->get();
}

EFI_STATUS SerialControllerDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  const Wanted wanted = ForRemaining(remaining);
  if (wanted == Wanted::NotOurs) return EFI_UNSUPPORTED;
  // A managed controller is answered without opening PCI I/O again. After a Start with an end
  // node, a null path gives EFI_SUCCESS and another end node gives EFI_ALREADY_STARTED.
  if (Port *port = PortOf(controller))
    return port->child == nullptr && wanted == Wanted::Port ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  void *iface = nullptr;
  if (Bs()->OpenProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, &iface, image_, controller,
                         EFI_OPEN_PROTOCOL_BY_DRIVER) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  PciFunction *f = PciFunction::From(static_cast<EFI_PCI_IO_PROTOCOL *>(iface));
  const bool serial = f && f->Spec().kind == PciKind::Generic && f->Spec().baseClass == kSerialBaseClass &&
                      f->Spec().subClass == kSerialSubClass;
  // The open was just a probe. It is closed whatever the answer, so that Start can open the
  // protocol by driver itself.
  Bs()->CloseProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, image_, controller);
  return serial ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS SerialControllerDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  const Wanted wanted = ForRemaining(remaining);
  if (wanted == Wanted::NotOurs) return EFI_UNSUPPORTED;
  Port *port = PortOf(controller);
  // Skipped when an earlier Start made no port: the open and the Port are then reused and just the
  // child is added.
  if (port == nullptr) {
    void *iface = nullptr;
    if (OpenByDriver(controller, EFI_PCI_IO_PROTOCOL_GUID, &iface) != EFI_SUCCESS) return EFI_UNSUPPORTED;
    Manage(controller, u"PCI Serial Controller");
    ports_.push_back(std::make_unique<Port>());
    port = ports_.back().get();
    port->controller = controller;
  }
  EFI_STATUS status = EFI_SUCCESS;
  if (wanted == Wanted::Port && port->child == nullptr) {
    port->child = CreateChild(controller, EFI_PCI_IO_PROTOCOL_GUID,
                              dp::Append(DevicePathOf(controller), nodes::Acpi(kSerialPortHid, 0)),
                              {{&FastBootSerialPortProtocolGuid, &port->record}});
    if (port->child == nullptr) status = EFI_DEVICE_ERROR;
    if (port->child != nullptr) NameChild(controller, port->child, u"Serial Port (PNP0501)");
  }
  components::RecordCall("Serial", "Start",
                         fmt::format("{}{}", dp::ToText(DevicePathOf(controller)),
                                     port->child != nullptr ? ", port Acpi(PNP0501,0x0)" : ", no port yet"),
                         status);
  return status;
}

EFI_STATUS SerialControllerDriver::Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children) {
  Port *port = PortOf(controller);
  if (port == nullptr) return EFI_DEVICE_ERROR;
  // The child must have been stopped before this call, because erasing the Port frees the record
  // its interface points to.
  if (childCount == 0) {
    Unmanage(controller);
    std::erase_if(ports_, [&](const auto &p) { return p->controller == controller; });
    return Bs()->CloseProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, image_, controller);
  }
  for (UINTN i = 0; i < childCount; ++i) {
    if (children[i] != port->child) return EFI_DEVICE_ERROR;
    Bs()->CloseProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, image_, port->child);
    Bs()->UninstallProtocolInterface(port->child, &FastBootSerialPortProtocolGuid, &port->record);
    // The device path goes last, since it is looked up on the child handle itself.
    Bs()->UninstallProtocolInterface(port->child, &EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePathOf(port->child));
    port->child = nullptr;
  }
  return EFI_SUCCESS;
}

}  // namespace sim::devices
