#include "sim/components/pre_discovery_hook.h"

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {
namespace {

// The member takes no interface pointer, so the one instance is found here.
PreDiscoveryHook *gActive = nullptr;

}  // namespace

PreDiscoveryHook::PreDiscoveryHook(Platform &platform, EFI_STATUS result) : platform_(platform), result_(result) {
  protocol_.Reserved0 = reinterpret_cast<void *>(&FirstMember);
  protocol_.BeforeDiscovery = BeforeDiscoveryThunk;
  gActive = this;
  platform_.OnEveryBoot([this](Platform &p) {
    calls_ = 0;
    p.AddHandle({{PreDiscoveryHookProtocolGuid, &protocol_}});
  });
}

PreDiscoveryHook::~PreDiscoveryHook() {
  if (gActive == this) gActive = nullptr;
}

// Member 0 is the platform's own; the boot driver has no business with it.
EFI_STATUS EFIAPI PreDiscoveryHook::FirstMember() {
  if (Platform *p = Platform::CurrentOrNull()) p->ReportMisuse("PreDiscoveryHook member 0 called");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PreDiscoveryHook::BeforeDiscoveryThunk() {
  PreDiscoveryHook *self = gActive;
  if (self == nullptr) return EFI_NOT_READY;
  EFI_TPL tpl = self->platform_.Events().CurrentTpl();
  if (tpl != TPL_APPLICATION) self->platform_.ReportMisuse(fmt::format("PreDiscoveryHook called at TPL {}", tpl));
  ++self->calls_;
  RecordCall("PreDiscoveryHook", "BeforeDiscovery", fmt::format("call {}", self->calls_), self->result_);
  return self->result_;
}

}  // namespace sim::components
