// The boot flow engine: BdsEntry and the ControlFlowTable of 82 steps, run
// strictly in table order. A step takes no arguments and its status is
// ignored, so every step handles its own failures.
#pragma once

#include "bootselect/core/shared_services.h"
#include "uefi/protocol/bds_arch.h"
#include "zynboot/boot_flow_steps.h"

namespace bootselect {

using BootFlowStep = EFI_STATUS (*)();

// The step functions, declared from the one step list.
#define BOOT_FLOW_DECLARE_STEP(Number, Function, Name) EFI_STATUS Function();
BOOT_FLOW_STEPS(BOOT_FLOW_DECLARE_STEP)
#undef BOOT_FLOW_DECLARE_STEP

// The list's count and names, under the driver's namespace as well.
using ::BootFlowStepCount;
using ::BootFlowStepName;

// The table the engine runs: BootFlowStepCount steps, then NULL.
extern const BootFlowStep ControlFlowTable[BootFlowStepCount + 1];

// Runs a NULL-terminated step table, calling the step hook (looked up
// afresh each time) before every step. BdsEntry runs ControlFlowTable.
void RunBootFlow(const BootFlowStep *Table);

// The boot mode of the handoff information HOB; 0 without one.
UINT32 ReadBootMode();

// The EFI_BDS_ARCH_PROTOCOL entry.
void EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL *This);

// Notification of LoaderStartSignalGuid: stamps the OS-loader start time
// into the firmware boot performance table.
void EFIAPI RecordLoaderStartTime(EFI_EVENT Event, void *Context);

}  // namespace bootselect
