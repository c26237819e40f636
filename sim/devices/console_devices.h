// Display controllers (GOP and a text console on an AcpiAdr child, as a
// graphics driver and the graphics console produce them) and keyboards
// (PS/2 on the LPC bridge, USB boot keyboards) with text input.
#pragma once

#include <memory>
#include <vector>

#include "sim/devices/devices.h"
#include "sim/devices/storage_controllers.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/simple_text.h"

namespace sim::devices {

// The consoles the console drivers started this boot. Each start writes
// "ConOutDev" (and "ErrOutDev" unless the settings say not to) and
// "ConInDev" from them, volatile, as console drivers do; a variable with no
// console behind it is not written.
struct StartedConsoles {
  ConsoleDriverSettings settings;
  std::vector<dp::Bytes> outputs;
  std::vector<dp::Bytes> inputs;
  void WriteVariables() const;
};

class DisplayDriver final : public Driver {
 public:
  explicit DisplayDriver(std::shared_ptr<StartedConsoles> consoles);
  ~DisplayDriver() override;
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  struct Display;

 private:
  std::vector<std::unique_ptr<Display>> displays_;
  std::shared_ptr<StartedConsoles> consoles_;
};

class KeyboardDriver final : public Driver {
 public:
  explicit KeyboardDriver(std::shared_ptr<StartedConsoles> consoles);
  ~KeyboardDriver() override;
  // PS/2: the LPC bridge (0:1F.0) when the machine has a PS/2 keyboard;
  // USB: a USB I/O handle of a HID boot keyboard.
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  struct Keyboard;

 private:
  std::vector<std::unique_ptr<Keyboard>> keyboards_;
  std::shared_ptr<StartedConsoles> consoles_;
};

}  // namespace sim::devices
