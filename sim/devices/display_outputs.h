// A display controller with several outputs and the driver that runs it, as
// a multi-head graphics driver does: Start without a remaining path makes a
// child with EFI_GRAPHICS_OUTPUT_PROTOCOL and text output for every output
// (.../AcpiAdr(adr)); Start with AcpiAdr(adr) makes only that output's
// child, and a later connect may add the others one by one. Start with an
// end node starts the controller and makes no child; a later connect
// without a remaining path then makes them all. Every Start and every
// Blt fill shows in the trace (component:Display.Start, .Fill).
//
//   PciFunctionSpec &card = devices.AddDisplay(false);
//   card.kind = PciKind::DisplayOutputs;
//   card.outputs = {0x80010100, 0x80010200};
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/driver_model.h"

namespace sim::devices {

class PciFunction;

class DisplayOutputDriver final : public Driver {
 public:
  DisplayOutputDriver();
  ~DisplayOutputDriver() override;
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  struct Output;

 private:
  // The output a remaining path names: its index in the controller's list,
  // -1 for none, -2 for a node that is no output of this controller.
  static int OutputNamed(const PciFunction &f, const EFI_DEVICE_PATH_PROTOCOL *remaining);
  bool Started(EFI_HANDLE controller, uint32_t adr) const;
  bool AnyStarted(EFI_HANDLE controller) const;
  EFI_STATUS StartOutput(EFI_HANDLE controller, const PciFunction &f, uint32_t adr);

  std::vector<std::unique_ptr<Output>> outputs_;
};

}  // namespace sim::devices
