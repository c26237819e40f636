/*
 * Declares the driver that publishes a network controller's MAC and boot children; children_ owns
 * the load file interfaces, which must outlive the handles carrying them.
 */
#pragma once

#include <memory>
#include <vector>

#include "sim/devices/storage_controllers.h"
#include "uefi/protocol/load_file.h"

namespace sim::devices {

class NetworkDriver final : public Driver {
 public:
  NetworkDriver();
  ~NetworkDriver() override;
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;

 private:
  struct BootChild;
  std::vector<std::unique_ptr<BootChild>> children_;
};

}  // namespace sim::devices
