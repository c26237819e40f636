// The platform's fast-boot hook protocol: member 1 runs right before the
// fast-boot launch, member 2 right before a legacy boot or a direct UEFI
// start. The members take no interface pointer, so the model checks the TPL
// only (up to TPL_CALLBACK: the launch raises and restores it to
// TPL_CALLBACK first), records every call with its TPL, and answers the
// scenario's statuses. Member 0 is the platform's own and never called.
//
//   sim::components::FastBootHook hook(platform, {});   // installed at every boot
//   ... boot ...
//   hook.Calls();   // {member, tpl}, of this boot
#pragma once

#include <vector>

#include "uefi/uefi.h"
#include "zynboot/fast_boot.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct FastBootHookSpec {
  EFI_STATUS beforeLaunch = EFI_SUCCESS;  // member 1
  EFI_STATUS beforeStart = EFI_SUCCESS;   // member 2
};

class FastBootHook {
 public:
  struct Call {
    unsigned member;
    EFI_TPL tpl;
  };
  FastBootHook(Platform &platform, FastBootHookSpec spec);
  ~FastBootHook();
  FastBootHook(const FastBootHook &) = delete;
  FastBootHook &operator=(const FastBootHook &) = delete;

  const std::vector<Call> &Calls() const { return calls_; }
  FastBootHookProtocol *Interface() { return &protocol_; }

 private:
  static EFI_STATUS EFIAPI BeforeLaunchThunk();
  static EFI_STATUS EFIAPI BeforeStartThunk();
  static EFI_STATUS EFIAPI FirstMember();
  EFI_STATUS Called(unsigned member, const char *name, EFI_STATUS result);

  Platform &platform_;
  FastBootHookSpec spec_;
  FastBootHookProtocol protocol_{};
  std::vector<Call> calls_;
};

}  // namespace sim::components
