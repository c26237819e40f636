/*
 * Publishes a callback protocol at every boot and checks how it is called. The thunk works on the
 * instance in active_ rather than on the pointer it is handed, so a wrong pointer can be compared
 * and reported without being dereferenced.
 */
#include "sim/components/platform_tpl_callback.h"

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {

PlatformTplCallback::PlatformTplCallback(Platform &platform) : platform_(platform) {
  protocol_.Callback = &CallbackThunk;
  active_ = this;
  platform_.OnEveryBoot([this](Platform &p) { p.AddHandle({{PlatformTplCallbackProtocolGuid, &protocol_}}); });
}

PlatformTplCallback::~PlatformTplCallback() {
  if (active_ == this) active_ = nullptr;
}

EFI_STATUS EFIAPI PlatformTplCallback::CallbackThunk(PlatformTplCallbackProtocol *This) {
  PlatformTplCallback *self = active_;
  if (self == nullptr) return EFI_NOT_READY;
  const EFI_TPL tpl = self->platform_.Events().CurrentTpl();
  // Stored ahead of the checks, so CallTpls() also lists the calls that are refused.
  self->tpls_.push_back(tpl);
  EFI_STATUS status = EFI_SUCCESS;
  if (This != &self->protocol_) {
    self->platform_.ReportMisuse("PlatformTplCallback called with another interface pointer");
    status = EFI_INVALID_PARAMETER;
  }
  // The match is exact, so a call at TPL_APPLICATION is refused too. Both checks run, and one call
  // can report two misuses.
  if (tpl != TPL_CALLBACK) {
    self->platform_.ReportMisuse(fmt::format("PlatformTplCallback called at TPL {}", tpl));
    status = EFI_INVALID_PARAMETER;
  }
  RecordCall("PlatformTplCallback", "Callback", fmt::format("TPL {}", tpl), status);
  return status;
}

}  // namespace sim::components
