#include "sim/devices/isa_bridge.h"

#include <algorithm>

#include "sim/devices/device_path_nodes.h"
#include "sim/platform.h"

namespace sim::devices {

namespace {
constexpr uint64_t kDisketteBytes = 1474560;  // 80 tracks, 2 heads, 18 sectors of 512 bytes
}

struct IsaBridgeDriver::Child {
  EFI_HANDLE bridge = nullptr;
  EFI_HANDLE handle = nullptr;
  std::unique_ptr<BlockDevice> drive;  // nullptr: a controller with no drive
};

IsaBridgeDriver::IsaBridgeDriver() : Driver(u"ISA Bus Driver") {}
IsaBridgeDriver::~IsaBridgeDriver() = default;

EFI_STATUS IsaBridgeDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return OpenPciController(*this, controller, PciKind::IsaBridge, true) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS IsaBridgeDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  PciFunction *f = OpenPciController(*this, controller, PciKind::IsaBridge, false);
  if (!f) return EFI_UNSUPPORTED;
  Manage(controller, f->Spec().name.empty() ? u"PCI-to-ISA Bridge" : f->Spec().name);
  if (!f->Spec().isaFloppy) return EFI_SUCCESS;
  const FloppySpec &floppy = *f->Spec().isaFloppy;
  auto child = std::make_unique<Child>();
  child->bridge = controller;
  std::vector<std::pair<const EFI_GUID *, void *>> protocols;
  if (floppy.drive) {
    Media media;
    media.backing = storage::MakeMemoryDisk(std::vector<uint8_t>(kDisketteBytes, 0));
    media.removable = true;
    child->drive = std::make_unique<BlockDevice>(media);
    protocols.push_back({&EFI_BLOCK_IO_PROTOCOL_GUID, child->drive->BlockIo()});
  }
  child->handle = CreateChild(controller, EFI_PCI_IO_PROTOCOL_GUID,
                              dp::Append(DevicePathOf(controller), nodes::Acpi(EisaPnpId(floppy.pnpId), 0)), protocols);
  if (!child->handle) return EFI_DEVICE_ERROR;
  NameChild(controller, child->handle, floppy.drive ? u"Floppy Drive" : u"Floppy Controller");
  children_.push_back(std::move(child));
  return EFI_SUCCESS;
}

// A child goes with its protocols; with no children named the bridge itself
// is let go.
EFI_STATUS IsaBridgeDriver::Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children) {
  if (childCount == 0) {
    return Bs()->CloseProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, image_, controller);
  }
  EFI_STATUS result = EFI_SUCCESS;
  for (UINTN i = 0; i < childCount; ++i) {
    auto it = std::find_if(children_.begin(), children_.end(), [&](const std::unique_ptr<Child> &c) {
      return c->bridge == controller && c->handle == children[i];
    });
    if (it == children_.end()) {
      result = EFI_DEVICE_ERROR;
      continue;
    }
    EFI_HANDLE handle = (*it)->handle;
    Bs()->CloseProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, image_, handle);
    if ((*it)->drive) Bs()->UninstallProtocolInterface(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, (*it)->drive->BlockIo());
    Bs()->UninstallProtocolInterface(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePathOf(handle));
    children_.erase(it);
  }
  return result;
}

}  // namespace sim::devices
