// The USB stack's support protocol as the firmware's USB driver publishes
// it: an interface of 8-byte slots whose first points to the stack's global
// data. The global data and the controller table it points to are raw memory
// at the stack's offsets, filled from the scenario, so the boot driver reads
// and writes them exactly as on a real machine and a test or the report can
// dump what it left there. The service slots are the stack's and answer
// EFI_UNSUPPORTED here until their callers' behaviour is modelled. When
// UsbPreparedEventGroup is signalled the model records what it was left
// (the "UsbStack" lines of the trace).
//
//   sim::components::UsbSupportProtocol usb(platform, {.flags = 0x00A00000, .options = 0x40C});
//   usb.Install();                 // at every boot, on a handle of its own
//   ... step 12 ...
//   auto records = usb.XhciRecords();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zynboot/usb_host_data.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct UsbStackSettings {
  uint32_t flags = usb_global::FlagEhciPrepared;                       // UsbGlobalData offset 0x000
  uint32_t options = usb_global::OptionXhci | usb_global::OptionEhci;  // 0x6C9
  uint8_t smmAvailable = 1;                                            // 0x6CF
  uint8_t smiCommand = 0xB2;                                           // 0x71A
  uint8_t smmRequestEnabled = 1;                                       // 0x766
  uint8_t memoryPolicy = 0;                                            // 0x921
  uint64_t tableSmmReady64 = 1;                                        // table 0x008
  uint8_t tableSmmReady8 = 1;                                          // table 0x010
  bool globalData = true;                                              // slot 0x00 non-NULL
  bool controllerTable = true;                                         // 0x6A1 non-NULL
};

class UsbSupportProtocol {
 public:
  UsbSupportProtocol(Platform &platform, UsbStackSettings settings);
  UsbSupportProtocol(const UsbSupportProtocol &) = delete;
  UsbSupportProtocol &operator=(const UsbSupportProtocol &) = delete;

  // Fresh global data and table, published on a new handle of this boot.
  void Install();
  ::UsbSupportProtocol *Interface() { return &interface_; }
  uint8_t *GlobalData() { return global_.data(); }
  uint8_t *Table() { return table_.data(); }
  const uint8_t *SmmRequest() const { return request_.data(); }
  uint32_t Flags() const;

  // What step 12 left: the controller counts and areas of the table, and
  // the records behind the record pointers (nullptr where a pointer is NULL).
  uint32_t XhciCount() const;
  uint32_t EhciCount() const;
  uint8_t *XhciArea() const;
  uint8_t *EhciArea() const;
  std::vector<const XhciControllerRecord *> XhciRecords() const;
  std::vector<const EhciControllerRecord *> EhciRecords() const;
  // Lines for the report: the areas, each record and its scratchpad array.
  std::vector<std::string> Dump() const;

 private:
  static EFI_STATUS EFIAPI Unsupported();
  static void EFIAPI OnPrepared(EFI_EVENT event, void *context);

  Platform &platform_;
  UsbStackSettings settings_;
  ::UsbSupportProtocol interface_{};
  std::vector<uint8_t> global_;
  std::vector<uint8_t> table_;
  std::vector<uint8_t> request_;
};

}  // namespace sim::components
