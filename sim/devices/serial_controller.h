// A PCI serial controller (class 07/00, a 16550-compatible UART) and its
// bus driver: Start makes the one serial port child, the controller's path
// followed by Acpi(PNP0501,0), carrying the serial port protocol
// (FastBootSerialPortProtocolGuid) with the port's record. A remaining path
// naming that node makes the child too, an end node makes none (a later
// connect adds it); anything else is not this driver's. Every Start shows
// in the trace as component:Serial.Start.
//
//   devices.AddPci({.device = 0x16, .function = 3, .baseClass = 0x07, .subClass = 0x00, .progIf = 0x02});
#pragma once

#include <memory>
#include <vector>

#include "sim/devices/driver_model.h"
#include "zynboot/fast_boot.h"

namespace sim::devices {

// What the serial port protocol's interface holds in this model.
struct SerialPortRecord {
  UINT32 Revision;
  UINT32 BaudRate;
};

class SerialControllerDriver final : public Driver {
 public:
  SerialControllerDriver();
  ~SerialControllerDriver() override;
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children) override;

 private:
  struct Port;
  Port *PortOf(EFI_HANDLE controller);
  std::vector<std::unique_ptr<Port>> ports_;
};

}  // namespace sim::devices
