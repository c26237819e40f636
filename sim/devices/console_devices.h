// Display controllers (GOP and a text console on an AcpiAdr child, as a
// graphics driver and the graphics console produce them) and keyboards
// (PS/2 on the LPC bridge, USB boot keyboards) with text input.
#pragma once

#include <memory>
#include <vector>

#include "sim/devices/storage_controllers.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/simple_text.h"

namespace sim::devices {

class DisplayDriver final : public Driver {
 public:
  DisplayDriver();
  ~DisplayDriver() override;
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children) override;
  struct Display;

 private:
  std::vector<std::unique_ptr<Display>> displays_;
};

class KeyboardDriver final : public Driver {
 public:
  KeyboardDriver();
  ~KeyboardDriver() override;
  // PS/2: the LPC bridge (0:1F.0) when the machine has a PS/2 keyboard;
  // USB: a USB I/O handle of a HID boot keyboard.
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  struct Keyboard;

 private:
  std::vector<std::unique_ptr<Keyboard>> keyboards_;
};

}  // namespace sim::devices
