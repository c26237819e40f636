// The BIOS Guard flash service of system management code: BgWrite and
// BgErase queue requests, BgExecute (always called with FALSE) carries them
// out on the flash behind the SPI controller, with the parts' own block
// protection in force. Each call is recorded; a foreign This, or an
// execution asked with TRUE, is reported as a misuse.
//
//   sim::components::BiosGuardFlashServiceModel service(spi);
//   service.FailExecutions(1);   // the next BgExecute reports a device error, nothing done
#pragma once

#include <string>
#include <vector>

#include "sim/devices/spi_controller.h"
#include "zynboot/bios_guard_flash.h"

namespace sim::components {

class BiosGuardFlashServiceModel {
 public:
  explicit BiosGuardFlashServiceModel(devices::SpiController &controller);
  ~BiosGuardFlashServiceModel();
  BiosGuardFlashServiceModel(const BiosGuardFlashServiceModel &) = delete;
  BiosGuardFlashServiceModel &operator=(const BiosGuardFlashServiceModel &) = delete;
  BiosGuardFlashService *Interface() { return &interface_; }

  struct Call {
    std::string what;  // "BgWrite", "BgErase", "BgExecute"
    uint32_t address;
    uint32_t length;
    EFI_STATUS status;
  };
  const std::vector<Call> &Calls() const { return calls_; }
  // Faults: the next n executions fail (EFI_DEVICE_ERROR) without effect, or
  // report success without effect.
  void FailExecutions(unsigned n) { failExecutions_ = n; }
  void DropExecutions(unsigned n) { dropExecutions_ = n; }

 private:
  struct Request {
    bool erase;
    uint32_t address;
    std::vector<uint8_t> data;
  };
  static BiosGuardFlashServiceModel *Of(BiosGuardFlashService *This);
  static EFI_STATUS EFIAPI BgWrite(BiosGuardFlashService *This, UINT32 FlashAddress, UINT32 Length, void *Buffer);
  static EFI_STATUS EFIAPI BgErase(BiosGuardFlashService *This, UINT32 FlashAddress);
  static EFI_STATUS EFIAPI BgExecute(BiosGuardFlashService *This, BOOLEAN Mode);
  EFI_STATUS Note(std::string what, uint32_t address, uint32_t length, EFI_STATUS status);

  BiosGuardFlashService interface_;  // first: This leads back to the object
  devices::SpiController &controller_;
  std::vector<Request> queue_;
  std::vector<Call> calls_;
  unsigned failExecutions_ = 0, dropExecutions_ = 0;
};

}  // namespace sim::components
