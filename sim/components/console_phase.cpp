/*
 * Plays the chipset side of the console phases and counts what reaches it. At every boot it
 * installs its protocol if asked, listens to the event group and registers for the phase 6
 * protocol; the counters run on across boots. Phase2 carries no context, so its thunk goes through
 * active_, while the two event callbacks get the object as their Context.
 */
#include "sim/components/console_phase.h"

#include <fmt/format.h>

#include <vector>

#include "sim/components/component_trace.h"
#include "sim/hob/hob_builder.h"
#include "sim/platform.h"

namespace sim::components {

namespace {
// A GUID HOB's data starts after its 24-byte header; the offsets the
// console hook names count from the HOB's start.
constexpr size_t kGuidHobHeader = 24;
}  // namespace

ConsolePhase::ConsolePhase(Platform &platform, ConsolePhaseSettings settings)
    : platform_(platform), settings_(settings) {
  protocol_.Phase2 = &Phase2Thunk;
  active_ = this;
  platform_.OnEveryBoot([this](Platform &p) {
    if (settings_.protocol) p.AddHandle({{ConsolePhase2ProtocolGuid, &protocol_}});
    EFI_BOOT_SERVICES *bs = p.BootServices();
    EFI_EVENT group = nullptr;
    bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGroup, this, &ConsolePhase2EventGroupGuid, &group);
    EFI_EVENT phase6 = nullptr;
    // The registration value belongs to this boot's event and is the search key OnPhase6 needs, so
    // it is renewed with the event at each boot.
    if (bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPhase6, this, &phase6) == EFI_SUCCESS)
      bs->RegisterProtocolNotify(&ConsolePhase6ProtocolGuid, phase6, &phase6Registration_);
  });
}

ConsolePhase::~ConsolePhase() {
  if (active_ == this) active_ = nullptr;
}

void ConsolePhase::AddHobs(HobBuilder &hobs) const {
  if (settings_.width) {
    // Sized so that the wanted byte is the last one: offset 0x19 is 25, and 25 + 1 - 24 gives 2
    // data bytes, with the width at index 1.
    std::vector<uint8_t> data(ConsolePhase2WidthHobOffset + 1 - kGuidHobHeader, 0);
    data.back() = *settings_.width;
    hobs.GuidHob(ConsolePhase2WidthHobGuid, data);
  }
  if (settings_.enable) {
    // Offset 0x98 is 152, so the data is 152 + 4 - 24 = 132 bytes, with the flag at index 128 and
    // three zero bytes after it.
    std::vector<uint8_t> data(ConsolePhase2EnableHobOffset + 4 - kGuidHobHeader, 0);
    data[ConsolePhase2EnableHobOffset - kGuidHobHeader] = *settings_.enable ? 1 : 0;
    hobs.GuidHob(ConsolePhase2EnableHobGuid, data);
  }
}

EFI_STATUS EFIAPI ConsolePhase::Phase2Thunk(ConsolePhase2Protocol *This) {
  ConsolePhase *self = active_;
  if (self == nullptr) return EFI_NOT_READY;
  if (This != &self->protocol_)
    self->platform_.ReportMisuse("ConsolePhase.Phase2 called with another interface pointer");
  ++self->phase2Calls_;
  RecordCall("ConsolePhase", "Phase2", fmt::format("TPL {}", self->platform_.Events().CurrentTpl()), EFI_SUCCESS);
  return EFI_SUCCESS;
}

void EFIAPI ConsolePhase::OnGroup(EFI_EVENT, void *Context) {
  auto *self = static_cast<ConsolePhase *>(Context);
  ++self->groupSignals_;
  RecordCall("ConsolePhase", "Phase2Group", "signalled", EFI_SUCCESS);
}

void EFIAPI ConsolePhase::OnPhase6(EFI_EVENT, void *Context) {
  auto *self = static_cast<ConsolePhase *>(Context);
  EFI_BOOT_SERVICES *bs = self->platform_.BootServices();
  // One signal can stand for several installs. ByRegisterNotify yields one new handle per call, so
  // a one-handle buffer is enough and the loop runs until nothing new is left.
  for (;;) {
    UINTN size = sizeof(EFI_HANDLE);
    EFI_HANDLE handle = nullptr;
    if (bs->LocateHandle(ByRegisterNotify, nullptr, self->phase6Registration_, &size, &handle) != EFI_SUCCESS) return;
    ++self->phase6Installs_;
    RecordCall("ConsolePhase", "Phase6", "ConsolePhase6Protocol installed", EFI_SUCCESS);
  }
}

}  // namespace sim::components
