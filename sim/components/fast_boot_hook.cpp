/*
 * Records the calls to the two fast-boot hook members and answers each with its preset status. The
 * thunks find the object through gActive and pass their member number, name and status to Called,
 * which does the shared work; without a live hook they answer EFI_NOT_READY. The list of calls
 * starts empty at each boot.
 */
#include "sim/components/fast_boot_hook.h"

#include <fmt/format.h>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {
namespace {

// The members take no interface pointer, so the one instance is found here.
FastBootHook *gActive = nullptr;

}  // namespace

FastBootHook::FastBootHook(Platform &platform, FastBootHookSpec spec) : platform_(platform), spec_(spec) {
  // Filled in so that a call to member 0 shows up as misuse instead of jumping through a null
  // pointer.
  protocol_.Member0 = reinterpret_cast<void *>(&FirstMember);
  protocol_.BeforeLaunch = BeforeLaunchThunk;
  protocol_.BeforeStart = BeforeStartThunk;
  gActive = this;
  platform_.OnEveryBoot([this](Platform &p) {
    calls_.clear();
    p.AddHandle({{FastBootHookProtocolGuid, &protocol_}});
  });
}

FastBootHook::~FastBootHook() {
  if (gActive == this) gActive = nullptr;
}

EFI_STATUS EFIAPI FastBootHook::FirstMember() {
  if (Platform *p = Platform::CurrentOrNull()) p->ReportMisuse("FastBootHook member 0 called");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FastBootHook::BeforeLaunchThunk() {
  return gActive ? gActive->Called(1, "BeforeLaunch", gActive->spec_.beforeLaunch) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI FastBootHook::BeforeStartThunk() {
  return gActive ? gActive->Called(2, "BeforeStart", gActive->spec_.beforeStart) : EFI_NOT_READY;
}

EFI_STATUS FastBootHook::Called(unsigned member, const char *name, EFI_STATUS result) {
  const EFI_TPL tpl = platform_.Events().CurrentTpl();
  // TPL_APPLICATION (4) and TPL_CALLBACK (8) pass; TPL_NOTIFY (16) is reported, though the call is
  // still recorded and answered.
  if (tpl > TPL_CALLBACK) platform_.ReportMisuse(fmt::format("FastBootHook member {} called at TPL {}", member, tpl));
  calls_.push_back({member, tpl});
  RecordCall("FastBootHook", name, fmt::format("member {} at TPL {}", member, tpl), result);
  return result;
}

}  // namespace sim::components
