/*
 * Stands in for the USB stack behind its support protocol, with memory laid out as raw bytes that
 * the boot driver reads and writes. Install builds that memory afresh, links interface, global
 * data, controller table and SMM request by pointers, resets the per-boot state and makes the
 * object active. With no active instance the services answer EFI_NOT_READY. Once the prepared
 * event fires, OnPrepared traces Dump, which follows the pointers the driver left in the table.
 */
#include "sim/components/usb_support_protocol.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {
namespace {

// Goes through memcpy because fields can sit at unaligned offsets, such as the options at 0x6C9,
// where a direct cast would be undefined.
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
  // Starts at 1 because slot 0 is the data pointer that Install sets. The named services below
  // replace some of these defaults, so they must come after the loop.
  for (size_t i = 1; i < sizeof interface_ / sizeof(void *); ++i) slots[i] = reinterpret_cast<void *>(&Unsupported);
  interface_.Slot08Record = &FillRecord;
  interface_.Slot28Service = &Service;
  interface_.Slot68DeviceList = &DeviceList;
}

UsbSupportProtocol::~UsbSupportProtocol() {
  if (active_ == this) active_ = nullptr;
}

EFI_STATUS EFIAPI UsbSupportProtocol::Unsupported() { return EFI_UNSUPPORTED; }

// The stack's services run from timer-driven polling; a caller above
// TPL_CALLBACK would block them.
void UsbSupportProtocol::CheckTpl(const char *service) {
  // TPL_CALLBACK itself is allowed: a call at TPL 8 passes, and one at TPL 16 is reported though
  // still served.
  const EFI_TPL tpl = platform_.Events().CurrentTpl();
  if (tpl > TPL_CALLBACK) platform_.ReportMisuse(fmt::format("UsbStack.{} called at TPL {}", service, tpl));
}

EFI_STATUS EFIAPI UsbSupportProtocol::FillRecord(void *record) {
  UsbSupportProtocol *self = active_;
  if (self == nullptr) return EFI_NOT_READY;
  self->CheckTpl("Record");
  ++self->recordCalls_;
  if (record == nullptr) {
    self->platform_.ReportMisuse("UsbStack.Record called without a record buffer");
    RecordCall("UsbStack", "Record", "no buffer", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  UsbStackRecord filled = {};
  const auto &b = self->settings_.recordBytes;
  // The third setting goes to byte 3, not byte 2: settings 0x11, 0x22, 0x33 give a record that
  // starts 11 22 00 33.
  filled.Bytes[0] = b[0];
  filled.Bytes[1] = b[1];
  filled.Bytes[3] = b[2];
  std::memcpy(record, &filled, sizeof filled);
  RecordCall("UsbStack", "Record", fmt::format("bytes 0, 1, 3: 0x{:02X} 0x{:02X} 0x{:02X}", b[0], b[1], b[2]),
             EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbSupportProtocol::Service() {
  UsbSupportProtocol *self = active_;
  if (self == nullptr) return EFI_NOT_READY;
  self->CheckTpl("Service");
  ++self->serviceCalls_;
  RecordCall("UsbStack", "Service", fmt::format("call {}", self->serviceCalls_), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbSupportProtocol::DeviceList(void *entry, UINT8 *data, BOOLEAN get) {
  UsbSupportProtocol *self = active_;
  if (self == nullptr) return EFI_NOT_READY;
  return self->ListCall(entry, data, get != FALSE);
}

EFI_STATUS UsbSupportProtocol::ListCall(void *entry, UINT8 *data, bool get) {
  CheckTpl("DeviceList");
  using Kind = DeviceListCall::Kind;
  DeviceListCall call;
  // A get without a buffer asks for the count, a get with one asks for the entries, and anything
  // else replaces the list.
  call.kind = !get ? Kind::Set : entry == nullptr ? Kind::Count : Kind::Fill;
  std::string detail;
  // The null test on data comes first because the set check reads through it. A set without an
  // entry buffer passes if the count is 0, which empties the list. A refused call leaves the list
  // unchanged.
  if (data == nullptr || (call.kind == Kind::Set && entry == nullptr && *data != 0)) {
    call.status = EFI_INVALID_PARAMETER;
    platform_.ReportMisuse("UsbStack.DeviceList called without its count or entries");
    detail = "no count or no entries";
  } else if (call.kind == Kind::Count) {
    call.entries = static_cast<unsigned>(entries_.size());
    *data = static_cast<UINT8>(entries_.size());
    detail = fmt::format("count: {}", call.entries);
  } else if (call.kind == Kind::Fill) {
    // The caller says how many entries its buffer holds.
    if (*data < entries_.size()) {
      // Nothing is copied into a short buffer: with room for 2 of 3 entries, the caller gets 3
      // back in the count and can retry.
      call.status = EFI_BUFFER_TOO_SMALL;
      detail = fmt::format("fill: room for {} of {}", *data, entries_.size());
      *data = static_cast<UINT8>(entries_.size());
    } else {
      auto *out = static_cast<uint8_t *>(entry);
      // Entries lie back to back, 16 bytes each, so entry 2 starts at byte 32.
      for (size_t i = 0; i < entries_.size(); ++i)
        std::memcpy(out + i * UsbDeviceListEntrySize, entries_[i].data(), UsbDeviceListEntrySize);
      call.entries = static_cast<unsigned>(entries_.size());
      *data = static_cast<UINT8>(entries_.size());
      detail = fmt::format("fill: {} entries", call.entries);
    }
  } else {
    const auto *in = static_cast<const uint8_t *>(entry);
    // Discards the old entries; with a count of 0 the copy loop never touches the possibly null
    // input.
    entries_.assign(*data, {});
    for (size_t i = 0; i < entries_.size(); ++i)
      std::memcpy(entries_[i].data(), in + i * UsbDeviceListEntrySize, UsbDeviceListEntrySize);
    call.entries = *data;
    detail = fmt::format("set: {} entries", call.entries);
  }
  RecordCall("UsbStack", "DeviceList", detail, call.status);
  listCalls_.push_back(call);
  return call.status;
}

void UsbSupportProtocol::Install() {
  const auto &s = settings_;
  // The buffers get their full size before their addresses are stored below; growing one later
  // could leave those pointers dangling.
  global_.assign(0x1000, 0);
  table_.assign(0x400, 0);
  request_.assign(UsbSmmRequestBytes, 0xCC);  // the stack's stale contents until a request is written
  Store<uint32_t>(&global_[usb_global::Flags], s.flags);
  Store<uint32_t>(&global_[usb_global::Options], s.options);
  global_[usb_global::SmmAvailable] = s.smmAvailable;
  global_[usb_global::SmiCommand] = s.smiCommand;
  global_[usb_global::SmmRequestEnabled] = s.smmRequestEnabled;
  global_[usb_global::MemoryPolicy] = s.memoryPolicy;
  // Without the table the driver sees NULL here, but table_ still exists, so the count accessors
  // can read it.
  Store<uint8_t *>(&global_[usb_global::ControllerTable], s.controllerTable ? table_.data() : nullptr);
  Store<uint8_t *>(&table_[usb_table::SmmRequest], request_.data());
  Store<uint64_t>(&table_[usb_table::SmmReady64], s.tableSmmReady64);
  table_[usb_table::SmmReady8] = s.tableSmmReady8;
  interface_.GlobalData = s.globalData ? global_.data() : nullptr;
  // The services keep their state for one boot, as the stack's memory does.
  recordCalls_ = serviceCalls_ = 0;
  listCalls_.clear();
  entries_ = s.deviceEntries;
  // Set before the handle is published, so that a caller who finds the interface reaches this
  // object.
  active_ = this;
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

// These accessors need Install to have run, since the vectors they index are empty before it.
uint32_t UsbSupportProtocol::Flags() const { return Load<uint32_t>(&global_[usb_global::Flags]); }
uint32_t UsbSupportProtocol::XhciCount() const { return Load<uint32_t>(&table_[usb_table::XhciCount]); }
uint32_t UsbSupportProtocol::EhciCount() const { return Load<uint32_t>(&table_[usb_table::EhciCount]); }
uint8_t *UsbSupportProtocol::XhciArea() const { return Load<uint8_t *>(&table_[usb_table::XhciArea]); }
uint8_t *UsbSupportProtocol::EhciArea() const { return Load<uint8_t *>(&table_[usb_table::EhciArea]); }

// The area is an array of 8-byte pointers, so controller 2 is read at offset 16. A null area gives
// an empty result whatever the count, and null entries are kept so that an index still names its
// controller.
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
    // The xHCI scratchpad buffer count is split into a high part in bits 21 to 25 and a low part
    // in bits 27 to 31: 0x10200000 holds 1 and 2, giving 1 * 32 + 2 = 34.
    uint64_t buffers = ((r->HcsParams2 >> 21) & 0x1F) * 32 + ((r->HcsParams2 >> 27) & 0x1F);
    // The array is read through its CPU address, while its entries hold bus addresses. Taking off
    // the matching base turns both into offsets, so an entry of DeviceAddress + 0x3000 prints as
    // +0x3000.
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
