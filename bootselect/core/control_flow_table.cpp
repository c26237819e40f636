// The ControlFlowTable: the order of the boot flow, fixed at build time and
// generated from the one step list.
#include "bootselect/core/boot_flow.h"

namespace bootselect {

#define BOOT_FLOW_TABLE_ENTRY(Number, Function, Name) Function,
const BootFlowStep ControlFlowTable[BootFlowStepCount + 1] = {BOOT_FLOW_STEPS(BOOT_FLOW_TABLE_ENTRY) nullptr};
#undef BOOT_FLOW_TABLE_ENTRY

}  // namespace bootselect
