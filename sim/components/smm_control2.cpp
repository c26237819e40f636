/*
 * Simulates the SMM control protocol by storing and tracing each accepted trigger instead of
 * raising an interrupt. The protocol entries are static functions, so they find their object by
 * looking up This among the live instances, a list that the constructor and destructor keep
 * current. Install publishes the protocol; the stored triggers can then be read back.
 */
#include "sim/components/smm_control2.h"

#include <fmt/format.h>

#include <vector>

#include "sim/components/component_trace.h"
#include "sim/platform.h"

namespace sim::components {

namespace {

// The instances alive, so a foreign This is recognised without reading
// through it.
std::vector<SmmControl2 *> &Live() {
  static std::vector<SmmControl2 *> live;
  return live;
}

}  // namespace

// The minimum period starts at zero, and no unsigned interval is below that, so a periodic trigger
// passes with any interval while it stays zero.
SmmControl2::SmmControl2(Platform &platform) : protocol_{DoTrigger, DoClear, 0}, platform_(platform) {
  Live().push_back(this);
}

SmmControl2::~SmmControl2() { std::erase(Live(), this); }

SmmControl2 *SmmControl2::Of(const EFI_SMM_CONTROL2_PROTOCOL *This) {
  for (SmmControl2 *s : Live())
    if (&s->protocol_ == This) return s;
  return nullptr;
}

void SmmControl2::Install() { platform_.AddHandle({{EFI_SMM_CONTROL2_PROTOCOL_GUID, &protocol_}}); }

EFI_STATUS EFIAPI SmmControl2::DoTrigger(EFI_SMM_CONTROL2_PROTOCOL *This, UINT8 *CommandPort, UINT8 *DataPort,
                                         BOOLEAN Periodic, UINTN ActivationInterval) {
  SmmControl2 *self = Of(This);
  Platform *p = Platform::CurrentOrNull();
  if (self == nullptr) {
    if (p) p->ReportMisuse("EFI_SMM_CONTROL2_PROTOCOL.Trigger called with a foreign This");
    return EFI_INVALID_PARAMETER;
  }
  // A periodic SMI needs an interval no shorter than the minimum period.
  if (Periodic && ActivationInterval < This->MinimumTriggerPeriod) return EFI_INVALID_PARAMETER;
  // -1 marks a missing port, which a real byte, 0 to 255, can't equal; the trace then shows 0x-1.
  Trigger t{CommandPort ? *CommandPort : -1, DataPort ? *DataPort : -1, Periodic != FALSE, ActivationInterval};
  self->triggers_.push_back(t);
  RecordCall("SmmControl2", "Trigger", fmt::format("command 0x{:02X} data 0x{:02X}", t.command, t.data), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmControl2::DoClear(EFI_SMM_CONTROL2_PROTOCOL *This, BOOLEAN) {
  return Of(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

}  // namespace sim::components
