/*
 * Publishes one protocol instance at every boot and answers its Control member with a preset
 * status, logging each call. The members receive no interface pointer, so the static thunks find
 * their object through active_, which the constructor sets.
 */
#include "sim/components/platform_control.h"

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {

PlatformControl::PlatformControl(Platform &platform) : platform_(platform) {
  // The stub fills every slot first and Control then takes its own back; in the other order the
  // loop would overwrite it.
  for (void *&member : protocol_.Members) member = reinterpret_cast<void *>(&OtherMemberThunk);
  protocol_.Control = &ControlThunk;
  active_ = this;
  platform_.OnEveryBoot([this](Platform &p) { p.AddHandle({{PlatformControlProtocolGuid, &protocol_}}); });
}

PlatformControl::~PlatformControl() {
  // Clears the pointer only if it is still ours, so destroying an older instance leaves a newer
  // one reachable.
  if (active_ == this) active_ = nullptr;
}

EFI_STATUS EFIAPI PlatformControl::ControlThunk(UINTN Argument1, UINTN Argument2, UINTN Argument3) {
  if (active_ == nullptr) return EFI_NOT_READY;
  PlatformControl &self = *active_;
  Call call{{Argument1, Argument2, Argument3}, self.platform_.Events().CurrentTpl(), self.platform_.BootNumber()};
  // A TPL above TPL_CALLBACK is reported, yet the call is still recorded and answered as usual.
  if (call.tpl > TPL_CALLBACK) self.platform_.ReportMisuse(fmt::format("PlatformControl called at TPL {}", call.tpl));
  RecordCall("PlatformControl", "Control", fmt::format("({}, {}, {})", Argument1, Argument2, Argument3), self.result_);
  self.calls_.push_back(call);
  return self.result_;
}

EFI_STATUS EFIAPI PlatformControl::OtherMemberThunk() {
  if (active_ != nullptr) active_->platform_.ReportMisuse("PlatformControl: a member other than the fourteenth called");
  return EFI_UNSUPPORTED;
}

}  // namespace sim::components
