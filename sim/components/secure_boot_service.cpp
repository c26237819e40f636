/*
 * Stands in for the secure-boot driver by answering four protocol entries with preset statuses.
 * Each entry pointer is a static thunk that finds the live model through active_ and passes its
 * entry number to Called, which logs the circumstances of the call, reports misuse and returns the
 * chosen status. The call log runs on across boots.
 */
#include "sim/components/secure_boot_service.h"

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {

SecureBootService::SecureBootService(Platform &platform) : platform_(platform) {
  protocol_.Entry0 = &EntryThunk<0>;
  protocol_.Entry1 = &EntryThunk<1>;
  protocol_.Entry2 = &EntryThunk<2>;
  protocol_.Entry3 = &EntryThunk<3>;
  active_ = this;
  platform_.OnEveryBoot([this](Platform &p) { p.AddHandle({{SecureBootServiceProtocolGuid, &protocol_}}); });
}

// Clears active_ only if it still points here, so destroying an older model does not disconnect a
// newer one.
SecureBootService::~SecureBootService() {
  if (active_ == this) active_ = nullptr;
}

void SecureBootService::SetResult(unsigned entry, EFI_STATUS status) {
  if (entry < 4) results_[entry] = status;
}

// The entry number is a template argument because a plain C function pointer has no room for extra
// state.
template <unsigned Entry>
EFI_STATUS EFIAPI SecureBootService::EntryThunk(SecureBootServiceProtocol *This) {
  if (active_ == nullptr) return EFI_NOT_READY;
  return active_->Called(Entry, This);
}

EFI_STATUS SecureBootService::Called(unsigned entry, SecureBootServiceProtocol *This) {
  Call call;
  call.entry = entry;
  call.boot = platform_.BootNumber();
  call.interfaceIsThis = This == &protocol_;
  if (!call.interfaceIsThis)
    platform_.ReportMisuse(fmt::format("SecureBootService entry {} called with another interface pointer", entry));
  call.tpl = platform_.Events().CurrentTpl();
  if (const StoredVariable *v = platform_.Variables().Find(SystemAccessVariableName, SystemAccessVariableGuid))
    call.systemAccess = v->data;
  call.result = results_[entry];
  if (call.tpl != TPL_APPLICATION)
    platform_.ReportMisuse(fmt::format("SecureBootService entry {} called at TPL {}", entry, call.tpl));
  // A stored but empty value differs from an absent one: it reads "0 bytes, first 0x00".
  std::string seen = call.systemAccess ? fmt::format("SystemAccess {} bytes, first 0x{:02X}", call.systemAccess->size(),
                                                     call.systemAccess->empty() ? 0 : (*call.systemAccess)[0])
                                       : std::string("SystemAccess absent");
  RecordCall("SecureBootService", fmt::format("Entry{}", entry), seen, call.result);
  calls_.push_back(std::move(call));
  // Reads results_ again because call has just been moved from.
  return results_[entry];
}

}  // namespace sim::components
