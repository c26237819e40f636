// Display controllers (GOP and a text console on an AcpiAdr child, as a
// graphics driver and the graphics console produce them), keyboards (PS/2
// on the LPC bridge, USB boot keyboards) with text input, and the console
// splitter that makes consoles of them and names them in the variables.
#pragma once

#include <memory>
#include <vector>

#include "sim/devices/devices.h"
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

// The console splitter: it takes every text output and text input device
// it is connected to as a console of this boot, and each time one starts
// writes "ConOutDev" (and "ErrOutDev" unless the settings say not to) and
// "ConInDev" from the consoles it took, volatile. A device nobody connected
// is no console, and a variable with no console behind it is not written.
class ConsoleSplitterDriver final : public Driver {
 public:
  explicit ConsoleSplitterDriver(ConsoleDriverSettings settings);
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  // A console that goes (its driver stops, a legacy video ROM takes the
  // display) leaves the lists and the variables.
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children) override;

 private:
  void WriteVariables() const;
  ConsoleDriverSettings settings_;
  std::vector<dp::Bytes> outputs_;
  std::vector<dp::Bytes> inputs_;
};

}  // namespace sim::devices
