// BdsEntry: the facts the steps share, then the ControlFlowTable in order.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

namespace {

constexpr UINT16 DefaultTimeoutSeconds = 1;
constexpr UINT32 StoredChoiceAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The probe passes size 0 and no buffer, so an existing value fails with a buffer-too-small status
// instead of being read. Only its presence is learned.
void DefaultTimeoutWhenAbsent() {
  EFI_RUNTIME_SERVICES *rt = RuntimeServices();
  UINTN size = 0;
  // Any answer but "not found" means a stored value, even 0, which is kept.
  if (rt->GetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr) != EFI_NOT_FOUND) return;
  UINT16 timeout = DefaultTimeoutSeconds;
  rt->SetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, StoredChoiceAttributes, sizeof(timeout), &timeout);
}

// Captures the handles that exist before the first step runs. ConnectAllDevices later walks this
// list, so handles created in between are not in it. The pool buffer stays with the driver state.
void TakeStartupHandleList() {
  DriverState &state = State();
  state.StartupHandleCount = 0;
  state.StartupHandles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &state.StartupHandleCount,
                                                   &state.StartupHandles))) {
    // Count and pointer are reset together, so that a loop over the list after a failed lookup
    // does nothing.
    state.StartupHandleCount = 0;
    state.StartupHandles = nullptr;
  }
}

BdsStepHookProtocol *LocateStepHook() {
  void *interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&BdsStepHookProtocolGuid, nullptr, &interface))) return nullptr;
  return static_cast<BdsStepHookProtocol *>(interface);
}

}  // namespace

// The HOB list has to begin with the handoff HOB. Its type and length are checked before BootMode
// is read, so a shorter record is not read past its end.
UINT32 ReadBootMode() {
  auto *handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(HobList());
  if (handoff == nullptr || handoff->Header.HobType != EFI_HOB_TYPE_HANDOFF ||
      handoff->Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return 0;
  }
  return handoff->BootMode;
}

void RunBootFlow(const BootFlowStep *Table) {
  DriverState &state = State();
  for (const BootFlowStep *step = Table; *step != nullptr; ++step) {
    // The hook component may come and go while the flow runs.
    state.StepHook = LocateStepHook();
    if (state.StepHook != nullptr) state.StepHook->BeforeStep(state.StepHook);
    (*step)();
  }
}

void EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL *This) {
  (void)This;
  DriverState &state = State();
  DefaultTimeoutWhenAbsent();
  NotifyOnProtocol(&LoaderStartSignalGuid, RecordLoaderStartTime, &state.LoaderStartEvent,
                   &state.LoaderStartRegistration);
  // Has to come before RunBootFlow, because a step in the table connects the handles recorded
  // here.
  TakeStartupHandleList();
  state.BootMode = ReadBootMode();
  state.StepHook = LocateStepHook();
  RunBootFlow(ControlFlowTable);
}

}  // namespace bootselect
