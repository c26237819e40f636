#include "sim/components/usb_support_protocol.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {
namespace {

template <typename T>
T Load(const uint8_t *at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
template <typename T>
void Store(uint8_t *at, T v) {
  std::memcpy(at, &v, sizeof v);
}

}  // namespace

UsbSupportProtocol::UsbSupportProtocol(Platform &platform, UsbStackSettings settings)
    : platform_(platform), settings_(settings) {
  // Every service slot answers as a stack without that service would.
  auto **slots = reinterpret_cast<void **>(&interface_);
  for (size_t i = 1; i < sizeof interface_ / sizeof(void *); ++i) slots[i] = reinterpret_cast<void *>(&Unsupported);
}

EFI_STATUS EFIAPI UsbSupportProtocol::Unsupported() { return EFI_UNSUPPORTED; }

void UsbSupportProtocol::Install() {
  const auto &s = settings_;
  global_.assign(0x1000, 0);
  table_.assign(0x400, 0);
  request_.assign(UsbSmmRequestBytes, 0xCC);  // the stack's stale contents until a request is written
  Store<uint32_t>(&global_[usb_global::Flags], s.flags);
  Store<uint32_t>(&global_[usb_global::Options], s.options);
  global_[usb_global::SmmAvailable] = s.smmAvailable;
  global_[usb_global::SmiCommand] = s.smiCommand;
  global_[usb_global::SmmRequestEnabled] = s.smmRequestEnabled;
  global_[usb_global::MemoryPolicy] = s.memoryPolicy;
  Store<uint8_t *>(&global_[usb_global::ControllerTable], s.controllerTable ? table_.data() : nullptr);
  Store<uint8_t *>(&table_[usb_table::SmmRequest], request_.data());
  Store<uint64_t>(&table_[usb_table::SmmReady64], s.tableSmmReady64);
  table_[usb_table::SmmReady8] = s.tableSmmReady8;
  interface_.GlobalData = s.globalData ? global_.data() : nullptr;
  platform_.AddHandle({{UsbSupportProtocolGuid, &interface_}});
  // The stack picks up what the boot driver prepared when it is told that
  // preparation is over; the report shows it from there.
  EFI_EVENT event = nullptr;
  platform_.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPrepared, this, &UsbPreparedEventGroupGuid,
                                          &event);
}

void EFIAPI UsbSupportProtocol::OnPrepared(EFI_EVENT, void *context) {
  auto *self = static_cast<UsbSupportProtocol *>(context);
  for (const std::string &line : self->Dump()) RecordCall("UsbStack", "Prepared", line, EFI_SUCCESS);
}

uint32_t UsbSupportProtocol::Flags() const { return Load<uint32_t>(&global_[usb_global::Flags]); }
uint32_t UsbSupportProtocol::XhciCount() const { return Load<uint32_t>(&table_[usb_table::XhciCount]); }
uint32_t UsbSupportProtocol::EhciCount() const { return Load<uint32_t>(&table_[usb_table::EhciCount]); }
uint8_t *UsbSupportProtocol::XhciArea() const { return Load<uint8_t *>(&table_[usb_table::XhciArea]); }
uint8_t *UsbSupportProtocol::EhciArea() const { return Load<uint8_t *>(&table_[usb_table::EhciArea]); }

std::vector<const XhciControllerRecord *> UsbSupportProtocol::XhciRecords() const {
  std::vector<const XhciControllerRecord *> out;
  if (uint8_t *area = XhciArea())
    for (uint32_t k = 0; k < XhciCount(); ++k) out.push_back(Load<const XhciControllerRecord *>(area + 8 * k));
  return out;
}

std::vector<const EhciControllerRecord *> UsbSupportProtocol::EhciRecords() const {
  std::vector<const EhciControllerRecord *> out;
  if (uint8_t *area = EhciArea())
    for (uint32_t i = 0; i < EhciCount(); ++i) out.push_back(Load<const EhciControllerRecord *>(area + 8 * i));
  return out;
}

std::vector<std::string> UsbSupportProtocol::Dump() const {
  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("USB stack: flags 0x{:08X}, {} xHCI, {} EHCI controller(s)", Flags(), XhciCount(), EhciCount()));
  auto xhci = XhciRecords();
  for (size_t k = 0; k < xhci.size(); ++k) {
    const XhciControllerRecord *r = xhci[k];
    if (!r) {
      lines.push_back(fmt::format("  xHCI {}: not prepared", k));
      continue;
    }
    lines.push_back(
        fmt::format("  xHCI {}: {:04X}:{:04X} slots {} context {} page size {} memory 0x{:X} ({} pages) "
                    "bus 0x{:X}{}",
                    k, r->VendorId, r->DeviceId, r->HcsParams1 & 0xFF, r->ContextSize, r->PageSize, r->Memory, r->Pages,
                    r->DeviceAddress, r->Mapping ? " mapped" : ""));
    uint64_t buffers = ((r->HcsParams2 >> 21) & 0x1F) * 32 + ((r->HcsParams2 >> 27) & 0x1F);
    if (r->ScratchpadArray && r->Memory) {
      std::string entries;
      for (uint64_t i = 0; i < buffers; ++i)
        entries +=
            fmt::format(" +0x{:X}", reinterpret_cast<const uint64_t *>(r->ScratchpadArray)[i] - r->DeviceAddress);
      lines.push_back(fmt::format("    scratchpad array at +0x{:X}:{}", r->ScratchpadArray - r->Memory, entries));
    }
  }
  auto ehci = EhciRecords();
  for (size_t i = 0; i < ehci.size(); ++i) {
    if (!ehci[i]) {
      lines.push_back(fmt::format("  EHCI {}: not prepared", i));
      continue;
    }
    EhciControllerRecord r;
    std::memcpy(&r, ehci[i], sizeof r);
    // Copies of the packed fields: the block address is unaligned.
    const uint16_t vendor = r.VendorId, device = r.DeviceId;
    const uint64_t block = r.Memory;
    lines.push_back(fmt::format("  EHCI {}: {:04X}:{:04X} block 0x{:X}", i, vendor, device, block));
  }
  return lines;
}

}  // namespace sim::components
