/*
 * Publishes the floppy controller, keyboard and mouse of a PCI-to-ISA bridge as child handles, one
 * at a time or together. Supported and Start both turn the remaining device path into a list of
 * wanted ids and drop those already present in children_. The first Start on a bridge opens its
 * PCI I/O and enters it in bridges_; a later one finds it there and only adds missing children.
 * Stop takes named children apart, and with a count of zero forgets the bridge itself.
 */
#include "sim/devices/isa_bridge.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/platform.h"

namespace sim::devices {

namespace {
constexpr uint64_t kDisketteBytes = 1474560;  // 80 tracks, 2 heads, 18 sectors of 512 bytes
constexpr uint32_t kPs2KeyboardHid = EisaPnpId(0x0303);
constexpr uint32_t kPs2MouseHid = EisaPnpId(0x0F03);

bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Type == END_DEVICE_PATH_TYPE; }

std::vector<uint32_t> IsaDevicesOf(const PciFunctionSpec &spec) {
  std::vector<uint32_t> out;
  if (spec.isaFloppy) out.push_back(EisaPnpId(spec.isaFloppy->pnpId));
  if (spec.isaKeyboard) out.push_back(kPs2KeyboardHid);
  if (spec.isaMouse) out.push_back(kPs2MouseHid);
  return out;
}

}  // namespace

// Lives on the heap because the installed interfaces point into it: device and the drive's Block
// I/O must keep their addresses until Stop has uninstalled them.
struct IsaBridgeDriver::Child {
  EFI_HANDLE bridge = nullptr;
  EFI_HANDLE handle = nullptr;
  IsaDevice device{};
  std::unique_ptr<BlockDevice> drive;  // nullptr: no drive (or not a floppy controller)
};

IsaBridgeDriver::IsaBridgeDriver() : Driver(u"ISA Bus Driver") {}
IsaBridgeDriver::~IsaBridgeDriver() = default;

// A null path asks for all devices, an end node for the bridge alone with no children, and an ACPI
// node for the one device with that id. On false, hids still holds the full list and is not meant
// for use.
bool IsaBridgeDriver::Wanted(const PciFunctionSpec &spec, EFI_DEVICE_PATH_PROTOCOL *remaining,
                             std::vector<uint32_t> &hids) const {
  hids = IsaDevicesOf(spec);
  if (remaining == nullptr) return true;
  if (IsEnd(remaining)) {
    hids.clear();
    return true;
  }
  const uint32_t hid = nodes::AcpiHidOf(remaining);
  if (std::find(hids.begin(), hids.end(), hid) == hids.end()) return false;
  hids = {hid};
  return true;
}

bool IsaBridgeDriver::Made(EFI_HANDLE bridge, uint32_t hid) const {
  return std::any_of(children_.begin(), children_.end(),
                     [&](const std::unique_ptr<Child> &c) { return c->bridge == bridge && c->device.Hid == hid; });
}

EFI_STATUS IsaBridgeDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  // A running bridge is answered from the list, without opening its PCI I/O again. An end node
  // leaves no ids to look for, so it yields EFI_ALREADY_STARTED.
  for (const auto &[bridge, spec] : bridges_) {
    if (bridge != controller) continue;
    std::vector<uint32_t> hids;
    if (!Wanted(*spec, remaining, hids)) return EFI_UNSUPPORTED;
    for (uint32_t hid : hids)
      if (!Made(controller, hid)) return EFI_SUCCESS;
    return EFI_ALREADY_STARTED;
  }
  PciFunction *f = OpenPciController(*this, controller, PciKind::IsaBridge, true);
  if (!f) return EFI_UNSUPPORTED;
  std::vector<uint32_t> hids;
  return Wanted(f->Spec(), remaining, hids) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS IsaBridgeDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  const PciFunctionSpec *spec = nullptr;
  for (const auto &[bridge, s] : bridges_)
    if (bridge == controller) spec = s;
  if (spec == nullptr) {
    PciFunction *f = OpenPciController(*this, controller, PciKind::IsaBridge, false);
    if (!f) return EFI_UNSUPPORTED;
    // Only a pointer is kept, so the PciFunction must outlive the entry in bridges_.
    spec = &f->Spec();
    Manage(controller, spec->name.empty() ? u"PCI-to-ISA Bridge" : spec->name);
    bridges_.emplace_back(controller, spec);
  }
  std::vector<uint32_t> hids;
  if (!Wanted(*spec, remaining, hids)) return EFI_UNSUPPORTED;
  std::string made;
  EFI_STATUS status = EFI_SUCCESS;
  for (uint32_t hid : hids) {
    if (Made(controller, hid)) continue;
    status = MakeChild(controller, *spec, hid);
    // Children made before the failure stay in children_, so another Start skips them and tries
    // only the rest.
    if (EFI_ERROR(status)) break;
    // The upper half of the id holds the product number, so 0x0303 there is traced as PNP0303.
    made += fmt::format("{}PNP{:04X}", made.empty() ? "" : " ", hid >> 16);
  }
  components::RecordCall("IsaBridge", "Start",
                         fmt::format("{}: {}", dp::ToText(DevicePathOf(controller)), made.empty() ? "no child" : made),
                         status);
  return status;
}

EFI_STATUS IsaBridgeDriver::MakeChild(EFI_HANDLE bridge, const PciFunctionSpec &spec, uint32_t hid) {
  auto child = std::make_unique<Child>();
  child->bridge = bridge;
  child->device = {hid, 0};
  std::vector<std::pair<const EFI_GUID *, void *>> protocols = {{&IsaDeviceGuid, &child->device}};
  // Anything but the keyboard starts out as the mouse; the floppy branch below replaces the name.
  const char16_t *name = hid == kPs2KeyboardHid ? u"PS/2 Keyboard" : u"PS/2 Mouse";
  if (spec.isaFloppy && hid == EisaPnpId(spec.isaFloppy->pnpId)) {
    name = u"Floppy Controller";
    if (spec.isaFloppy->drive) {
      Media media;
      media.backing = storage::MakeMemoryDisk(std::vector<uint8_t>(kDisketteBytes, 0));
      media.removable = true;
      child->drive = std::make_unique<BlockDevice>(media);
      protocols.push_back({&EFI_BLOCK_IO_PROTOCOL_GUID, child->drive->BlockIo()});
      name = u"Floppy Drive";
    }
  }
  child->handle =
      CreateChild(bridge, EFI_PCI_IO_PROTOCOL_GUID, dp::Append(DevicePathOf(bridge), nodes::Acpi(hid, 0)), protocols);
  // Nothing has been recorded yet, so the child and its drive are simply freed on return.
  if (!child->handle) return EFI_DEVICE_ERROR;
  NameChild(bridge, child->handle, name);
  children_.push_back(std::move(child));
  return EFI_SUCCESS;
}

// A child goes with its protocols; with no children named the bridge itself
// is let go.
EFI_STATUS IsaBridgeDriver::Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children) {
  if (childCount == 0) {
    // Once the entry is gone, Supported and Start treat the handle as a new bridge.
    std::erase_if(bridges_, [&](const auto &b) { return b.first == controller; });
    Unmanage(controller);
    return Bs()->CloseProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, image_, controller);
  }
  EFI_STATUS result = EFI_SUCCESS;
  for (UINTN i = 0; i < childCount; ++i) {
    auto it = std::find_if(children_.begin(), children_.end(), [&](const std::unique_ptr<Child> &c) {
      return c->bridge == controller && c->handle == children[i];
    });
    if (it == children_.end()) {
      // An unknown handle makes the whole call report an error, but the remaining children are
      // still stopped.
      result = EFI_DEVICE_ERROR;
      continue;
    }
    EFI_HANDLE handle = (*it)->handle;
    Bs()->CloseProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, image_, handle);
    if ((*it)->drive) Bs()->UninstallProtocolInterface(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, (*it)->drive->BlockIo());
    Bs()->UninstallProtocolInterface(handle, &IsaDeviceGuid, &(*it)->device);
    // The path goes last because DevicePathOf needs it still installed, and a handle ceases to
    // exist with its last protocol.
    Bs()->UninstallProtocolInterface(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePathOf(handle));
    // Frees the memory behind the interfaces, so it has to follow the uninstalls.
    children_.erase(it);
  }
  return result;
}

}  // namespace sim::devices
