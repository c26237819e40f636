// The USB stack's support protocol as the firmware's USB driver publishes
// it: an interface of 8-byte slots whose first points to the stack's global
// data. The global data and the controller table it points to are raw memory
// at the stack's offsets, filled from the scenario, so the boot driver reads
// and writes them exactly as on a real machine and a test or the report can
// dump what it left there. Of the service slots, 0x08 fills the caller's
// UsbStackRecord (bytes 0, 1 and 3 from the settings, the rest zero), 0x28
// counts its calls and 0x68 keeps a list of 16-byte device entries (count,
// fill, set); the other slots answer EFI_UNSUPPORTED, as a stack without
// those services would. Every service call shows in the trace
// ("component:UsbStack.Record", ".Service", ".DeviceList"). When
// UsbPreparedEventGroup is signalled the model records what it was left
// ("component:UsbStack.Prepared").
//
//   sim::components::UsbSupportProtocol usb(platform, {.flags = 0x00A00000, .options = 0x40C});
//   usb.Install();                 // at every boot, on a handle of its own
//   ... step 12 ...
//   auto records = usb.XhciRecords();
//   usb.ServiceCalls(); usb.DeviceEntries();
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "zynboot/usb_host_data.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct UsbStackSettings {
  uint32_t flags = usb_global::FlagEhciPrepared;                             // UsbGlobalData offset 0x000
  uint32_t options = usb_global::OptionXhci | usb_global::OptionEhci;        // 0x6C9
  uint8_t smmAvailable = 1;                                                  // 0x6CF
  uint8_t smiCommand = 0xB2;                                                 // 0x71A
  uint8_t smmRequestEnabled = 1;                                             // 0x766
  uint8_t memoryPolicy = 0;                                                  // 0x921
  uint64_t tableSmmReady64 = 1;                                              // table 0x008
  uint8_t tableSmmReady8 = 1;                                                // table 0x010
  bool globalData = true;                                                    // slot 0x00 non-NULL
  bool controllerTable = true;                                               // 0x6A1 non-NULL
  std::array<uint8_t, 3> recordBytes{};                                      // record bytes 0, 1 and 3 (slot 0x08)
  std::vector<std::array<uint8_t, UsbDeviceListEntrySize>> deviceEntries{};  // the list at every boot (slot 0x68)
};

class UsbSupportProtocol {
 public:
  UsbSupportProtocol(Platform &platform, UsbStackSettings settings);
  UsbSupportProtocol(const UsbSupportProtocol &) = delete;
  UsbSupportProtocol &operator=(const UsbSupportProtocol &) = delete;
  ~UsbSupportProtocol();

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

  // What the services were asked this boot.
  unsigned RecordCalls() const { return recordCalls_; }
  unsigned ServiceCalls() const { return serviceCalls_; }
  struct DeviceListCall {
    enum class Kind { Count, Fill, Set } kind = Kind::Count;
    unsigned entries = 0;  // counted, filled or set
    EFI_STATUS status = EFI_SUCCESS;
  };
  const std::vector<DeviceListCall> &DeviceListCalls() const { return listCalls_; }
  const std::vector<std::array<uint8_t, UsbDeviceListEntrySize>> &DeviceEntries() const { return entries_; }

 private:
  static EFI_STATUS EFIAPI Unsupported();
  static void EFIAPI OnPrepared(EFI_EVENT event, void *context);
  // The services take no interface pointer, so they reach the instance of
  // this boot through active_.
  static EFI_STATUS EFIAPI FillRecord(void *record);
  static EFI_STATUS EFIAPI Service();
  static EFI_STATUS EFIAPI DeviceList(void *entry, UINT8 *data, BOOLEAN get);
  EFI_STATUS ListCall(void *entry, UINT8 *data, bool get);
  void CheckTpl(const char *service);

  static inline UsbSupportProtocol *active_ = nullptr;

  Platform &platform_;
  UsbStackSettings settings_;
  ::UsbSupportProtocol interface_{};
  std::vector<uint8_t> global_;
  std::vector<uint8_t> table_;
  std::vector<uint8_t> request_;
  unsigned recordCalls_ = 0;
  unsigned serviceCalls_ = 0;
  std::vector<DeviceListCall> listCalls_;
  std::vector<std::array<uint8_t, UsbDeviceListEntrySize>> entries_;
};

}  // namespace sim::components
