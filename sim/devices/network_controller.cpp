// Network controller driver: a MAC(addr,0x1) child, and below it the
// network boot children firmware publishes: PXE over IPv4 and IPv6 and
// HTTP boot (IPv4 then Uri), each with EFI_LOAD_FILE_PROTOCOL serving the
// boot image.
#include <cstring>

#include "sim/devices/device_path_nodes.h"
#include "sim/devices/network_controller.h"

namespace sim::devices {

struct NetworkDriver::BootChild {
  const NetworkBootSpec *spec;
  bool http;
  Bound<EFI_LOAD_FILE_PROTOCOL, BootChild> loadFile;

  // Network boot serves only boot downloads; the caller learns the size
  // from a first call without a (large enough) buffer.
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *filePath,
                                    BOOLEAN bootPolicy, UINTN *bufferSize, void *buffer) {
    auto *self = OwnerOf<BootChild>(This);
    if (!filePath || !bufferSize) return EFI_INVALID_PARAMETER;
    if (!bootPolicy) return EFI_UNSUPPORTED;
    const auto &image = self->spec->image;
    if (image.empty()) return self->http ? EFI_HTTP_ERROR : EFI_TIMEOUT;
    if (!buffer || *bufferSize < image.size()) {
      *bufferSize = image.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, image.data(), image.size());
    *bufferSize = image.size();
    return EFI_SUCCESS;
  }
};

NetworkDriver::NetworkDriver() : Driver(u"Network Interface Driver") {}
NetworkDriver::~NetworkDriver() = default;

EFI_STATUS NetworkDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return OpenPciController(*this, controller, PciKind::Nic, true) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS NetworkDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  PciFunction *f = OpenPciController(*this, controller, PciKind::Nic, false);
  if (!f) return EFI_UNSUPPORTED;
  const auto &spec = f->Spec();
  const std::u16string adapter = spec.name.empty() ? u"Simulated Gigabit Network Connection" : spec.name;
  Manage(controller, adapter);
  const dp::Bytes macPath = dp::Append(DevicePathOf(controller), nodes::Mac(spec.mac.data(), 0x01));
  EFI_HANDLE mac = CreateChild(controller, EFI_PCI_IO_PROTOCOL_GUID, macPath, {});
  if (!mac) return EFI_OUT_OF_RESOURCES;
  // The MAC handle stands for the adapter: it carries the adapter's name.
  NameChild(controller, mac, adapter);
  auto addBoot = [&](const dp::Bytes &path, bool http, const char16_t *name) {
    auto child = std::make_unique<BootChild>();
    child->spec = &f->Spec().network;
    child->http = http;
    child->loadFile.proto = {BootChild::LoadFile};
    child->loadFile.owner = child.get();
    EFI_HANDLE h = CreateChild(controller, EFI_PCI_IO_PROTOCOL_GUID, path,
                               {{&EFI_LOAD_FILE_PROTOCOL_GUID, &child->loadFile.proto}});
    if (h) NameChild(controller, h, name);
    children_.push_back(std::move(child));
  };
  const auto &net = spec.network;
  if (net.pxeIpv4) addBoot(dp::Append(dp::AsPath(macPath), nodes::Ipv4()), false, u"PXE IPv4");
  if (net.pxeIpv6) addBoot(dp::Append(dp::AsPath(macPath), nodes::Ipv6()), false, u"PXE IPv6");
  if (net.http) {
    dp::Bytes ip = dp::Append(dp::AsPath(macPath), nodes::Ipv4());
    addBoot(dp::Append(dp::AsPath(ip), nodes::Uri()), true, u"HTTP Boot IPv4");
  }
  return EFI_SUCCESS;
}

}  // namespace sim::devices
