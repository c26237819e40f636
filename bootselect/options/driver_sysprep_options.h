// Driver#### and SysPrep####: the load options that run before the boot
// options, each kind from its own order variable.
#pragma once

#include "bootselect/core/shared_services.h"

namespace bootselect {

// Setup byte that enables both kinds; zero leaves every option untouched.
inline constexpr UINTN SetupDriverSysPrepOffset = 0xECA;

// Loads and starts the active drivers of "DriverOrder"; when one of them
// asks for it, every start-up handle is disconnected and all devices are
// connected again, once, after the last driver.
void ProcessDriverOptions();
// Loads and starts the active applications of "SysPrepOrder".
void ProcessSysPrepOptions();

}  // namespace bootselect
