// The platform's optional fast-boot handler (FastBootHandlerGuid): the boot
// driver calls its one member when it hands a fast boot off (with
// FastBootLaunchProtocolGuid installed and "BootFlow" 7), and again at
// step 80 of every normal boot. A handler only acts on a hand-off: without
// the launch protocol, or with "BootFlow" not 7, there is nothing of its
// own to launch and it returns EFI_NOT_FOUND at once, as a real handler
// does when the boot manager calls it on its normal path.
//
// On a hand-off the scenario chooses what it does: take the launch over
// (the boot ends as the handler's own boot), return (the boot driver goes
// on with its normal boot), or call the launch protocol's Launch member (its
// ConnectConsoleIn first, when asked) and return what Launch returned.
//
//   sim::components::FastBootHandler handler(platform, {.mode = FastBootHandlerMode::Launch});
//   ... boot ...
//   handler.Calls();   // of this boot, each with what it found and did
#pragma once

#include <string>
#include <vector>

#include "zynboot/bootselect_protocols.h"
#include "uefi/uefi.h"
#include "zynboot/fast_boot.h"

namespace sim {
class Platform;
}

namespace sim::components {

enum class FastBootHandlerMode { TakeOver, Return, Launch };

struct FastBootHandlerSpec {
  FastBootHandlerMode mode = FastBootHandlerMode::Launch;
  EFI_STATUS result = EFI_SUCCESS;  // Return: what the member answers
  bool connectConsoleIn = false;    // Launch: ConnectConsoleIn before Launch
};

// Of the boot the handler takes over.
inline constexpr const char *kFastBootHandlerBoot = "fast-boot handler";

class FastBootHandler {
 public:
  struct Call {
    EFI_TPL tpl;
    bool handOff;        // the launch protocol was there and "BootFlow" read 7
    std::string action;  // what it did
    EFI_STATUS status;   // what it returned
  };
  FastBootHandler(Platform &platform, FastBootHandlerSpec spec);
  ~FastBootHandler();
  FastBootHandler(const FastBootHandler &) = delete;
  FastBootHandler &operator=(const FastBootHandler &) = delete;

  const std::vector<Call> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI RunThunk();
  EFI_STATUS Run();
  EFI_STATUS Done(Call call);

  Platform &platform_;
  FastBootHandlerSpec spec_;
  FastBootHandlerProtocol protocol_{};
  std::vector<Call> calls_;
};

}  // namespace sim::components
