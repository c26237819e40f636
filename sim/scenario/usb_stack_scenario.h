// What the [usb_stack] section of a scenario describes (docs/scenario.md):
// the USB stack's global data and controller table behind its support
// protocol, the PI PCD tokens of USB preparation, the IOMMU and SMM control
// protocols, and per USB host controller its xHCI registers and PCI I/O DMA
// faults. usb_stack_section.h reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/components/usb_support_protocol.h"
#include "sim/devices/xhci_registers.h"

namespace sim {
class Platform;
}
namespace sim::devices {
class Devices;
}

namespace sim::scenario {

struct UsbControllerSettings {
  size_t usb = 0;  // index into the [[usb]] list
  devices::XhciParameters xhci;
  bool bar64 = false;
  uint64_t barBase = 0;  // 0: where the board puts it
  bool below4GbExhausted = false, allocateFails = false, mapFails = false, mapShort = false;
};

struct UsbStackScenario {
  bool present = true;  // the support protocol is published
  components::UsbStackSettings stack;
  bool mapThroughIommu = false;  // PCD 73
  uint32_t pageBudget = 0;       // PCD 107
  bool iommu = false;
  bool smmControl = true;
  std::vector<UsbControllerSettings> controllers;
};

// Applies the section to the board before it is installed; the components
// are published at every boot.
void ApplyUsbStackSection(const UsbStackScenario &section, Platform &platform, devices::Devices &devices);

}  // namespace sim::scenario
