// The board chipset driver's PlatformControlProtocol. The boot driver calls
// only its fourteenth member, with three UINTN arguments and no interface
// pointer; what the member does is the chipset driver's business, so this
// model answers with the status it is given and records every call (its
// arguments, the TPL, the boot) into the trace
// ("component:PlatformControl.Control"). A call of any other member is a
// misuse.
//
//   sim::components::PlatformControl control(p);   // installed at every boot
//   ... boot ...
//   control.Calls()   // {arguments, tpl, boot}
#pragma once

#include <array>
#include <vector>

#include "uefi/uefi.h"
#include "zynboot/platform_control.h"

namespace sim {
class Platform;
}

namespace sim::components {

class PlatformControl {
 public:
  struct Call {
    std::array<UINTN, 3> arguments{};
    EFI_TPL tpl = 0;
    unsigned boot = 0;
  };

  explicit PlatformControl(Platform &platform);
  ~PlatformControl();
  PlatformControl(const PlatformControl &) = delete;
  PlatformControl &operator=(const PlatformControl &) = delete;

  void SetResult(EFI_STATUS status) { result_ = status; }
  const std::vector<Call> &Calls() const { return calls_; }
  PlatformControlProtocol *Interface() { return &protocol_; }

 private:
  static EFI_STATUS EFIAPI ControlThunk(UINTN Argument1, UINTN Argument2, UINTN Argument3);
  static EFI_STATUS EFIAPI OtherMemberThunk();

  static inline PlatformControl *active_ = nullptr;
  Platform &platform_;
  PlatformControlProtocol protocol_{};
  EFI_STATUS result_ = EFI_SUCCESS;
  std::vector<Call> calls_;
};

}  // namespace sim::components
