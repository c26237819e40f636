// ConnectController / DisconnectController through the driver binding
// protocols, with the controller's device path first shown to the
// Security2 architectural protocol.
#pragma once

#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"

namespace sim {

class Platform;

class DriverService {
 public:
  explicit DriverService(Platform &platform) : platform_(platform) {}

  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE *driverImages, EFI_DEVICE_PATH_PROTOCOL *remaining,
                               BOOLEAN recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);

 private:
  struct Connected {
    EFI_STATUS status;
    unsigned driversStarted;
  };
  // One call, or (nested) the platform's own recursion into a child of a
  // recursive one.
  Connected Connect(EFI_HANDLE controller, EFI_HANDLE *driverImages, EFI_DEVICE_PATH_PROTOCOL *remaining,
                    BOOLEAN recursive, bool nested);
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> DriverOrder(EFI_HANDLE *driverImages) const;
  EFI_DRIVER_BINDING_PROTOCOL *BindingOf(EFI_HANDLE agent) const;

  Platform &platform_;
  int depth_ = 0;
};

}  // namespace sim
