// A PCI-to-ISA bridge (class 06/01) and the ISA devices behind it, as the
// bridge's bus driver makes them: one child handle per device, its device
// path the bridge's followed by an ACPI node (the device's EISA PNP id, UID
// 0). The floppy controller (PNP0604 or PNP0700) with a drive in it carries
// EFI_BLOCK_IO_PROTOCOL for a 1.44 MB diskette; without a drive it is only
// a path. A child can be stopped again (DisconnectController of the bridge
// with that child), as a real bus driver allows.
//
//   auto &bridge = devices.AddIsaBridge();                 // 0:1F.0
//   bridge.isaFloppy = sim::devices::FloppySpec{.pnpId = 0x0604, .drive = false};
#pragma once

#include <memory>
#include <vector>

#include "sim/devices/driver_model.h"
#include "sim/devices/storage_controllers.h"

namespace sim::devices {

class IsaBridgeDriver final : public Driver {
 public:
  IsaBridgeDriver();
  ~IsaBridgeDriver() override;
  // Every bridge of class 06/01 the board describes as one, with or
  // without ISA devices behind it.
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children) override;
  struct Child;

 private:
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace sim::devices
