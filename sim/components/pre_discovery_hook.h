// The platform's pre-discovery hook protocol: its second member is what the
// boot driver calls just before it collects the boot devices. The model
// records each call (interface-less, so only the TPL can be checked) and
// answers the scenario's status.
//
//   sim::components::PreDiscoveryHook hook(platform, EFI_SUCCESS);
//   ... boot ...
//   hook.Calls();
#pragma once

#include "zynboot/legacy_boot.h"

namespace sim {
class Platform;
}

namespace sim::components {

class PreDiscoveryHook {
 public:
  PreDiscoveryHook(Platform &platform, EFI_STATUS result);
  ~PreDiscoveryHook();
  PreDiscoveryHook(const PreDiscoveryHook &) = delete;
  PreDiscoveryHook &operator=(const PreDiscoveryHook &) = delete;

  unsigned Calls() const { return calls_; }  // of this boot

 private:
  static EFI_STATUS EFIAPI BeforeDiscoveryThunk();
  static EFI_STATUS EFIAPI FirstMember();

  Platform &platform_;
  EFI_STATUS result_;
  ::PreDiscoveryHookProtocol protocol_{};
  unsigned calls_ = 0;
};

}  // namespace sim::components
