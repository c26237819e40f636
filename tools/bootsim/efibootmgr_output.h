// The boot options in the layout the operating system's boot manager tool
// prints with -v, so a simulated boot can be set beside what the OS shows.
#pragma once

#include <ostream>

#include "boot_report.h"

namespace bootsim {

// BootCurrent, BootNext, Timeout and BootOrder when they exist, then one
// line per Boot####: "*" for an active option, its description, a tab and
// the device path in the UEFI text form.
void PrintEfibootmgr(std::ostream &out, const BootManagerState &state);

}  // namespace bootsim
