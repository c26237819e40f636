// The platform's graphics component behind GopPlatformProtocol: a revision,
// the largest graphics setting the board allows and the one in force. It
// installs its protocol once the first graphics output appears (as the
// component that depends on the GOP driver does) or at the start of every
// boot, and records every call with the TPL it came at
// (component:GopPlatform.GetMaximum, .GetCurrent, .SetCurrent).
//
//   sim::components::GopPlatform gop(p, {.revision = 1, .maximum = 3, .current = 2});
#pragma once

#include <vector>

#include "uefi/uefi.h"
#include "zynboot/chipset_console.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct GopPlatformSettings {
  UINT32 revision = 1;
  UINT32 maximum = 3;
  UINT32 current = 0;
  EFI_STATUS getMaximum = EFI_SUCCESS;  // what GetMaximum answers
  EFI_STATUS getCurrent = EFI_SUCCESS;
  bool withGraphicsOutput = true;  // false: installed at the start of every boot
};

class GopPlatform {
 public:
  struct Call {
    enum class Kind { GetMaximum, GetCurrent, SetCurrent } kind;
    UINT32 value = 0;  // what was handed out or set
    EFI_TPL tpl = 0;
  };

  GopPlatform(Platform &platform, GopPlatformSettings settings);
  ~GopPlatform();
  GopPlatform(const GopPlatform &) = delete;
  GopPlatform &operator=(const GopPlatform &) = delete;

  // Installs the protocol on a new handle now (another instance appearing).
  void Install();
  const std::vector<Call> &Calls() const { return calls_; }
  UINT32 Current() const { return settings_.current; }
  GopPlatformProtocol *Interface() { return &protocol_; }

 private:
  static EFI_STATUS EFIAPI GetMaximumThunk(GopPlatformProtocol *This, UINT32 *Maximum);
  static EFI_STATUS EFIAPI GetCurrentThunk(GopPlatformProtocol *This, UINT32 *Current);
  static EFI_STATUS EFIAPI SetCurrentThunk(GopPlatformProtocol *This, UINT32 Value);
  static void EFIAPI OnGraphicsOutput(EFI_EVENT Event, void *Context);
  bool Check(GopPlatformProtocol *This, const char *call);

  static inline GopPlatform *active_ = nullptr;
  Platform &platform_;
  GopPlatformSettings settings_;
  GopPlatformProtocol protocol_{};
  EFI_EVENT watch_ = nullptr;
  void *registration_ = nullptr;
  std::vector<Call> calls_;
};

}  // namespace sim::components
