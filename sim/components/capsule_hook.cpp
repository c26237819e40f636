/*
 * Turns calls through the capsule hook protocol into Call records. The protocol's function is
 * static, so it finds the object through active_, which the constructor sets to the newest
 * instance. Called takes a snapshot of the platform state, reports misuse, traces the call and
 * returns the preset status; misuse does not change that answer or keep the call out of the
 * record.
 */
#include "sim/components/capsule_hook.h"

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/platform.h"
#include "uefi/capsule.h"

namespace sim::components {

CapsuleHook::CapsuleHook(Platform &platform) : platform_(platform) {
  protocol_.ProcessCapsules = &ProcessThunk;
  active_ = this;
  platform_.OnEveryBoot([this](Platform &p) { p.AddHandle({{CapsuleHookProtocolGuid, &protocol_}}); });
}

CapsuleHook::~CapsuleHook() {
  // A newer hook may have taken over active_; destroying the older one must leave it in place.
  if (active_ == this) active_ = nullptr;
}

EFI_STATUS EFIAPI CapsuleHook::ProcessThunk(CapsuleHookProtocol *This, UINTN Phase) {
  if (active_ == nullptr) return EFI_NOT_READY;
  return active_->Called(This, Phase);
}

EFI_STATUS CapsuleHook::Called(CapsuleHookProtocol *This, UINTN phase) {
  Call call;
  call.boot = platform_.BootNumber();
  call.interfaceIsThis = This == &protocol_;
  call.phase = phase;
  call.tpl = platform_.Events().CurrentTpl();
  for (const StoredVariable &v : platform_.Variables().All())
    if (v.guid == EFI_CAPSULE_VENDOR_GUID) call.capsuleVariables.push_back(v.name);
  if (!call.interfaceIsThis) platform_.ReportMisuse("CapsuleHook called with another interface pointer");
  if (call.tpl != TPL_APPLICATION) platform_.ReportMisuse(fmt::format("CapsuleHook called at TPL {}", call.tpl));
  RecordCall("CapsuleHook", "ProcessCapsules",
             fmt::format("phase {}, {} capsule variables left", phase, call.capsuleVariables.size()), result_);
  calls_.push_back(std::move(call));
  return result_;
}

}  // namespace sim::components
