// A platform component behind PlatformTplCallbackProtocol: member 1 must be
// called with its interface at TPL_CALLBACK; any other TPL or pointer is a
// misuse. Each call shows as component:PlatformTplCallback.Callback.
#pragma once

#include <vector>

#include "uefi/uefi.h"
#include "zynboot/chipset_console.h"

namespace sim {
class Platform;
}

namespace sim::components {

class PlatformTplCallback {
 public:
  explicit PlatformTplCallback(Platform &platform);
  ~PlatformTplCallback();
  PlatformTplCallback(const PlatformTplCallback &) = delete;
  PlatformTplCallback &operator=(const PlatformTplCallback &) = delete;

  const std::vector<EFI_TPL> &CallTpls() const { return tpls_; }

 private:
  static EFI_STATUS EFIAPI CallbackThunk(PlatformTplCallbackProtocol *This);

  static inline PlatformTplCallback *active_ = nullptr;
  Platform &platform_;
  PlatformTplCallbackProtocol protocol_{};
  std::vector<EFI_TPL> tpls_;
};

}  // namespace sim::components
