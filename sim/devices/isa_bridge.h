// A PCI-to-ISA bridge (class 06/01) and the ISA devices behind it, as the
// bridge's bus driver makes them: one child handle per device, its device
// path the bridge's followed by an ACPI node (the device's EISA PNP id, UID
// 0), and IsaDeviceGuid naming the device for the drivers of ISA devices.
// The floppy controller (PNP0604 or PNP0700) with a drive in it carries
// EFI_BLOCK_IO_PROTOCOL for a 1.44 MB diskette; without a drive it is only
// a path. A PS/2 keyboard (PNP0303) is taken by the keyboard driver, which
// puts its text input on the child; a PS/2 mouse (PNP0F03) has no driver
// here and stays a path.
//
// Connected without a remaining device path the driver makes every child;
// with one naming a child's ACPI node it makes only that one, and a later
// connect naming another child adds it to the running bridge, as a bus
// driver that honours RemainingDevicePath does. A child can be stopped again
// (DisconnectController of the bridge with that child).
//
//   auto &bridge = devices.AddIsaBridge();                 // 0:1F.0
//   bridge.isaFloppy = sim::devices::FloppySpec{.pnpId = 0x0604, .drive = false};
//   bridge.isaKeyboard = bridge.isaMouse = true;
#pragma once

#include <memory>
#include <vector>

#include "sim/devices/driver_model.h"
#include "sim/devices/storage_controllers.h"

namespace sim::devices {

// On every child of the ISA bus driver: which ISA device it is (the host's
// stand-in for the ISA I/O protocol's resource list).
inline constexpr EFI_GUID IsaDeviceGuid = MakeGuid("5B3A8F0C-6E21-4D97-A1C4-2F8E9D07B63A");
struct IsaDevice {
  UINT32 Hid;  // EISA PNP id, EisaPnpId(0x0303) for a PS/2 keyboard
  UINT32 Uid;
};

class IsaBridgeDriver final : public Driver {
 public:
  IsaBridgeDriver();
  ~IsaBridgeDriver() override;
  // Every bridge of class 06/01 the board describes as one, with or
  // without ISA devices behind it; a running bridge again when the
  // remaining path names a child it has not made yet.
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children) override;
  struct Child;

 private:
  // The EISA ids of the children to make for `remaining`; false when it
  // names nothing this bridge has.
  bool Wanted(const PciFunctionSpec &spec, EFI_DEVICE_PATH_PROTOCOL *remaining, std::vector<uint32_t> &hids) const;
  bool Made(EFI_HANDLE bridge, uint32_t hid) const;
  EFI_STATUS MakeChild(EFI_HANDLE bridge, const PciFunctionSpec &spec, uint32_t hid);

  std::vector<std::unique_ptr<Child>> children_;
  std::vector<std::pair<EFI_HANDLE, const PciFunctionSpec *>> bridges_;
};

}  // namespace sim::devices
