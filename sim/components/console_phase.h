// The chipset's console component: ConsolePhase2Protocol (member 3, called
// with its interface), a listener in ConsolePhase2EventGroup, a watch for
// ConsolePhase6Protocol being installed, and the two HOBs the previous
// phase leaves for it. What it sees shows in the trace
// (component:ConsolePhase.Phase2, .Phase2Group, .Phase6).
//
//   sim::components::ConsolePhase phase(p, {.width = 1, .enable = true});
//   phase.AddHobs(hobBuilder);   // in the per-boot setup
#pragma once

#include <optional>

#include "uefi/uefi.h"
#include "zynboot/chipset_console.h"

namespace sim {
class Platform;
class HobBuilder;
}  // namespace sim

namespace sim::components {

struct ConsolePhaseSettings {
  bool protocol = true;          // ConsolePhase2Protocol is installed
  std::optional<UINT8> width{};  // the byte at 0x19 of its HOB; nullopt: no HOB
  std::optional<bool> enable{};  // bit 0 at 0x98 of the other HOB; nullopt: no HOB
};

class ConsolePhase {
 public:
  ConsolePhase(Platform &platform, ConsolePhaseSettings settings);
  ~ConsolePhase();
  ConsolePhase(const ConsolePhase &) = delete;
  ConsolePhase &operator=(const ConsolePhase &) = delete;

  void AddHobs(HobBuilder &hobs) const;
  unsigned Phase2Calls() const { return phase2Calls_; }
  unsigned GroupSignals() const { return groupSignals_; }
  unsigned Phase6Installs() const { return phase6Installs_; }

 private:
  static EFI_STATUS EFIAPI Phase2Thunk(ConsolePhase2Protocol *This);
  static void EFIAPI OnGroup(EFI_EVENT Event, void *Context);
  static void EFIAPI OnPhase6(EFI_EVENT Event, void *Context);

  static inline ConsolePhase *active_ = nullptr;
  Platform &platform_;
  ConsolePhaseSettings settings_;
  ConsolePhase2Protocol protocol_{};
  void *phase6Registration_ = nullptr;
  unsigned phase2Calls_ = 0, groupSignals_ = 0, phase6Installs_ = 0;
};

}  // namespace sim::components
