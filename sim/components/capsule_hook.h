// The platform component behind CapsuleHookProtocol: it may process the
// update capsules before the boot driver publishes their tables. This model
// answers with the status it is given and records each call: whether the
// caller passed the interface itself, the phase argument, the TPL and which
// capsule handover variables ("CapsuleUpdateData", ...) still existed.
//
//   sim::components::CapsuleHook hook(p);   // installed at every boot
//   hook.SetResult(EFI_DEVICE_ERROR);
//   hook.Calls()
#pragma once

#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "zynboot/capsule_hook.h"

namespace sim {
class Platform;
}

namespace sim::components {

class CapsuleHook {
 public:
  struct Call {
    unsigned boot = 0;
    bool interfaceIsThis = false;
    UINTN phase = 0;
    EFI_TPL tpl = 0;
    std::vector<std::u16string> capsuleVariables;  // names in EFI_CAPSULE_VENDOR_GUID at the call
  };

  explicit CapsuleHook(Platform &platform);
  ~CapsuleHook();
  CapsuleHook(const CapsuleHook &) = delete;
  CapsuleHook &operator=(const CapsuleHook &) = delete;

  void SetResult(EFI_STATUS status) { result_ = status; }
  const std::vector<Call> &Calls() const { return calls_; }
  CapsuleHookProtocol *Interface() { return &protocol_; }

 private:
  static EFI_STATUS EFIAPI ProcessThunk(CapsuleHookProtocol *This, UINTN Phase);
  EFI_STATUS Called(CapsuleHookProtocol *This, UINTN phase);

  static inline CapsuleHook *active_ = nullptr;
  Platform &platform_;
  CapsuleHookProtocol protocol_{};
  EFI_STATUS result_ = EFI_SUCCESS;
  std::vector<Call> calls_;
};

}  // namespace sim::components
