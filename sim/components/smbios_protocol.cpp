/*
 * Keeps a store of SMBIOS records and serves it through EFI_SMBIOS_PROTOCOL. At each boot the
 * store is rebuilt from the given specs before the protocol is published. The static thunks find
 * the model through active_, then run Begin, the matching member function and End, so that each
 * call is checked, carried out and logged in that order. A record is kept both in parts and as
 * encoded bytes; Encode must follow a change to the parts, since GetNext hands out the bytes.
 */
#include "sim/components/smbios_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {

namespace {

// A record's string set ends at a double NUL; one past this many bytes
// without it is a record the caller did not terminate.
constexpr size_t kMaxStringSet = 0x10000;

// Needs a length of at least 2 for these two writes, and Encode later needs 4. The handle at bytes
// 2 and 3 stays zero here because Encode fills it in.
std::vector<uint8_t> Header(EFI_SMBIOS_TYPE type, uint8_t length) {
  std::vector<uint8_t> formatted(length, 0);
  formatted[0] = type;
  formatted[1] = length;
  return formatted;
}

}  // namespace

SmbiosRecordSpec SmbiosBiosInformation(std::string vendor, std::string version, std::string releaseDate) {
  SmbiosRecordSpec spec{Header(EFI_SMBIOS_TYPE_BIOS_INFORMATION, 0x18), {}};
  spec.formatted[4] = 1;  // vendor
  spec.formatted[5] = 2;  // BIOS version
  spec.formatted[8] = 3;  // release date
  spec.strings = {std::move(vendor), std::move(version), std::move(releaseDate)};
  return spec;
}

// Bytes 4 and 5 hold string numbers, counted from 1, not text. The fields left at zero refer to no
// string.
SmbiosRecordSpec SmbiosSystemInformation(std::string manufacturer, std::string product) {
  SmbiosRecordSpec spec{Header(EFI_SMBIOS_TYPE_SYSTEM_INFORMATION, 0x1B), {}};
  spec.formatted[4] = 1;
  spec.formatted[5] = 2;
  spec.strings = {std::move(manufacturer), std::move(product)};
  return spec;
}

SmbiosProtocolModel::SmbiosProtocolModel(Platform &platform, std::vector<SmbiosRecordSpec> records)
    : platform_(platform), specs_(std::move(records)) {
  protocol_.Add = &AddThunk;
  protocol_.UpdateString = &UpdateStringThunk;
  protocol_.Remove = &RemoveThunk;
  protocol_.GetNext = &GetNextThunk;
  protocol_.MajorVersion = 3;
  protocol_.MinorVersion = 3;
  active_ = this;
  // Rebuild comes first so that the store is ready once the protocol can be found. The callback
  // keeps a raw this, so the model must still exist whenever the platform boots.
  platform_.OnEveryBoot([this](Platform &p) {
    Rebuild();
    p.AddHandle({{EFI_SMBIOS_PROTOCOL_GUID, &protocol_}});
  });
}

SmbiosProtocolModel::~SmbiosProtocolModel() {
  if (active_ == this) active_ = nullptr;
}

// Handles are the spec's position (0, 1, 2, ...), which gives handle order without a sort. Records
// added and strings updated during the last boot are lost, since those calls never touch specs_.
// The call log is kept.
void SmbiosProtocolModel::Rebuild() {
  records_.clear();
  for (const SmbiosRecordSpec &spec : specs_) {
    Record r{static_cast<EFI_SMBIOS_HANDLE>(records_.size()), nullptr, spec.formatted, spec.strings, {}};
    Encode(r);
    records_.push_back(std::move(r));
  }
}

// Builds the bytes from the parts: formatted area, then each string with its NUL, then one closing
// NUL. Strings "AB" and "C" become 41 42 00 43 00 00. The handle is written into bytes only, over
// whatever formatted holds at offset 2, so formatted must be at least 4 bytes long.
void SmbiosProtocolModel::Encode(Record &record) {
  record.bytes = record.formatted;
  std::memcpy(record.bytes.data() + 2, &record.handle, sizeof(record.handle));
  for (const std::string &s : record.strings) {
    record.bytes.insert(record.bytes.end(), s.begin(), s.end());
    record.bytes.push_back(0);
  }
  // With no strings there is no string NUL to pair with the closing one, so the set needs this
  // extra byte to end in two.
  if (record.strings.empty()) record.bytes.push_back(0);
  record.bytes.push_back(0);
}

std::optional<std::string> SmbiosProtocolModel::String(EFI_SMBIOS_TYPE type, unsigned number) const {
  for (const Record &r : records_)
    if (r.formatted[0] == type) {
      // String numbers start at 1. The search ends at the first record of the type, even if a
      // later one has the requested string.
      if (number == 0 || number > r.strings.size()) return std::nullopt;
      return r.strings[number - 1];
    }
  return std::nullopt;
}

SmbiosProtocolModel::Record *SmbiosProtocolModel::Find(EFI_SMBIOS_HANDLE handle) {
  for (Record &r : records_)
    if (r.handle == handle) return &r;
  return nullptr;
}

// Returns the lowest unused handle: with 0, 1 and 3 taken it gives 2. The reserved value as a
// result means that none is left.
EFI_SMBIOS_HANDLE SmbiosProtocolModel::FreeHandle() const {
  for (EFI_SMBIOS_HANDLE h = 0; h < SMBIOS_HANDLE_PI_RESERVED; ++h)
    if (std::none_of(records_.begin(), records_.end(), [&](const Record &r) { return r.handle == h; })) return h;
  return SMBIOS_HANDLE_PI_RESERVED;
}

// A wrong interface pointer or a TPL above TPL_NOTIFY is reported and logged, but the call still
// goes ahead on the active model.
SmbiosProtocolModel::Call SmbiosProtocolModel::Begin(EFI_SMBIOS_PROTOCOL *This, const char *member) {
  Call call;
  call.member = member;
  call.interfaceIsThis = This == &protocol_;
  call.tpl = platform_.Events().CurrentTpl();
  if (!call.interfaceIsThis)
    platform_.ReportMisuse(fmt::format("Smbios.{} called with another interface pointer", member));
  if (call.tpl > TPL_NOTIFY) platform_.ReportMisuse(fmt::format("Smbios.{} called at TPL {}", member, call.tpl));
  return call;
}

EFI_STATUS SmbiosProtocolModel::End(Call call, EFI_STATUS status, std::string detail) {
  call.status = status;
  RecordCall("Smbios", call.member, std::move(detail), status);
  calls_.push_back(std::move(call));
  return status;
}

EFI_STATUS EFIAPI SmbiosProtocolModel::AddThunk(EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE Producer,
                                                EFI_SMBIOS_HANDLE *Handle, EFI_SMBIOS_TABLE_HEADER *Record) {
  if (active_ == nullptr) return EFI_NOT_READY;
  Call call = active_->Begin(This, "Add");
  // Taken before Add runs, because Add overwrites *Handle with the handle it chose. The log thus
  // keeps the value passed in, while the trace text shows the one assigned.
  if (Handle != nullptr) call.handle = *Handle;
  EFI_STATUS status = active_->Add(Producer, Handle, Record);
  return active_->End(std::move(call), status,
                      fmt::format("type {}, handle 0x{:04X}", Record ? Record->Type : 0, Handle ? *Handle : 0));
}

EFI_STATUS EFIAPI SmbiosProtocolModel::UpdateStringThunk(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle,
                                                         UINTN *Number, CHAR8 *String) {
  if (active_ == nullptr) return EFI_NOT_READY;
  Call call = active_->Begin(This, "UpdateString");
  if (Handle != nullptr) call.handle = *Handle;
  if (Number != nullptr) call.stringNumber = *Number;
  if (String != nullptr) call.text.assign(String, strnlen(String, kMaxStringSet));
  EFI_STATUS status = active_->UpdateString(Handle, Number, String);
  // Formatted before the return statement, since End's first argument moves call away and the
  // order in which arguments are evaluated is not fixed.
  std::string detail = fmt::format("handle 0x{:04X}, string {}, \"{}\"", call.handle, call.stringNumber, call.text);
  return active_->End(std::move(call), status, std::move(detail));
}

EFI_STATUS EFIAPI SmbiosProtocolModel::RemoveThunk(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE Handle) {
  if (active_ == nullptr) return EFI_NOT_READY;
  Call call = active_->Begin(This, "Remove");
  call.handle = Handle;
  return active_->End(std::move(call), active_->Remove(Handle), fmt::format("handle 0x{:04X}", Handle));
}

EFI_STATUS EFIAPI SmbiosProtocolModel::GetNextThunk(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle,
                                                    EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                                                    EFI_HANDLE *Producer) {
  if (active_ == nullptr) return EFI_NOT_READY;
  Call call = active_->Begin(This, "GetNext");
  if (Handle != nullptr) call.handle = *Handle;
  const EFI_SMBIOS_HANDLE from = call.handle;
  EFI_STATUS status = active_->GetNext(Handle, Type, Record, Producer);
  // Handle and Record are dereferenced on success only, which GetNext never returns when either is
  // null.
  std::string detail = EFI_ERROR(status)
                           ? fmt::format("after 0x{:04X}", from)
                           : fmt::format("after 0x{:04X}: handle 0x{:04X}, type {}", from, *Handle, (*Record)->Type);
  return active_->End(std::move(call), status, std::move(detail));
}

EFI_STATUS SmbiosProtocolModel::Add(EFI_HANDLE producer, EFI_SMBIOS_HANDLE *handle,
                                    const EFI_SMBIOS_TABLE_HEADER *record) {
  if (handle == nullptr || record == nullptr || record->Length < sizeof(EFI_SMBIOS_TABLE_HEADER))
    return EFI_INVALID_PARAMETER;
  // The reserved value asks for a handle to be picked; any other value is taken as the caller's
  // own choice and must not be in use.
  EFI_SMBIOS_HANDLE chosen = *handle == SMBIOS_HANDLE_PI_RESERVED ? FreeHandle() : *handle;
  if (chosen == SMBIOS_HANDLE_PI_RESERVED) return EFI_OUT_OF_RESOURCES;
  if (Find(chosen) != nullptr) return EFI_ALREADY_STARTED;
  const auto *bytes = reinterpret_cast<const uint8_t *>(record);
  Record r{chosen, producer, std::vector<uint8_t>(bytes, bytes + record->Length), {}, {}};
  // The string set: strings up to the double NUL (a set with no strings is
  // two NULs straight away).
  size_t at = record->Length;
  if (bytes[at] == 0 && bytes[at + 1] == 0) {
    at += 2;
  } else {
    // Each pass takes one string and steps over its NUL; an empty string here is the second NUL
    // and ends the set. A string of 64 characters is accepted, one of 65 is refused. Nothing has
    // reached the store yet, so a refusal leaves it unchanged.
    while (bytes[at] != 0) {
      const size_t length = strnlen(reinterpret_cast<const char *>(bytes + at), kMaxStringSet);
      if (length > MaxStringLength) return EFI_INVALID_PARAMETER;
      r.strings.emplace_back(reinterpret_cast<const char *>(bytes + at), length);
      at += length + 1;
      if (at - record->Length > kMaxStringSet) return EFI_INVALID_PARAMETER;
    }
  }
  Encode(r);
  *handle = chosen;
  records_.push_back(std::move(r));
  // GetNext walks the vector from front to back, so a record added with a low handle has to be
  // moved into place.
  std::sort(records_.begin(), records_.end(), [](const Record &a, const Record &b) { return a.handle < b.handle; });
  return EFI_SUCCESS;
}

EFI_STATUS SmbiosProtocolModel::UpdateString(const EFI_SMBIOS_HANDLE *handle, const UINTN *number, const CHAR8 *text) {
  if (handle == nullptr || number == nullptr || text == nullptr) return EFI_INVALID_PARAMETER;
  Record *r = Find(*handle);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  if (*number == 0 || *number > r->strings.size()) return EFI_NOT_FOUND;
  // Looks at no more than 65 characters, enough to tell that a text is too long without scanning
  // for its end.
  const size_t length = strnlen(text, MaxStringLength + 1);
  if (length > MaxStringLength) return EFI_UNSUPPORTED;
  r->strings[*number - 1].assign(text, length);
  // Refreshes the bytes from the changed string. This may reallocate them, so a record pointer
  // obtained earlier from GetNext should not be used after an update.
  Encode(*r);
  return EFI_SUCCESS;
}

EFI_STATUS SmbiosProtocolModel::Remove(EFI_SMBIOS_HANDLE handle) {
  auto it = std::find_if(records_.begin(), records_.end(), [&](const Record &r) { return r.handle == handle; });
  if (it == records_.end()) return EFI_INVALID_PARAMETER;
  records_.erase(it);
  return EFI_SUCCESS;
}

// Continues after the record whose handle is passed in, or starts at the front for the reserved
// value. A null type matches all records. The returned pointer leads into the store's own bytes,
// not to a copy.
EFI_STATUS SmbiosProtocolModel::GetNext(EFI_SMBIOS_HANDLE *handle, const EFI_SMBIOS_TYPE *type,
                                        EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *producer) {
  if (handle == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  auto it = records_.begin();
  if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
    it = std::find_if(records_.begin(), records_.end(), [&](const Record &r) { return r.handle == *handle; });
    // An unknown handle, such as one removed during a walk, leaves *handle as it was. Running off
    // the end instead resets it to the reserved value, so the next call starts over.
    if (it == records_.end()) return EFI_NOT_FOUND;
    ++it;
  }
  for (; it != records_.end(); ++it) {
    if (type != nullptr && it->formatted[0] != *type) continue;
    *handle = it->handle;
    *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(it->bytes.data());
    if (producer != nullptr) *producer = it->producer;
    return EFI_SUCCESS;
  }
  *handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

}  // namespace sim::components
