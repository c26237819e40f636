// The report of one boot, built from what the simulated machine's observers
// see: the steps that acted, the loads and their verdicts, the variables
// and, with a trace, the service calls that matter. It watches the platform
// and changes nothing in it.
//
//   sim::machine::Machine machine(scenario);
//   bootsim::AddDrivers(machine);
//   if (!machine.Build(&error)) ...;
//   BootReport first = bootsim::RecordBoot(machine, trace);
//   machine.Reboot();
//   BootReport second = bootsim::RecordBoot(machine, trace);
#pragma once

#include "boot_report.h"
#include "sim/machine/machine.h"

namespace bootsim {

// The drivers a scenario may name: bootselect (with its strings as the
// HII resources of its image) and imageauth.
void AddDrivers(sim::machine::Machine &machine);

// Boots the machine once (Machine::Boot) and reports what the boot did.
BootReport RecordBoot(sim::machine::Machine &machine, bool withTrace);

}  // namespace bootsim
