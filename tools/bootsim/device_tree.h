// The device tree as the boot left it, for the report: every handle with a
// device path, placed under the handle whose path is its longest prefix,
// and the loaders the file systems hold under \EFI. Read through the
// protocols a UEFI application would use, so it shows what firmware sees.
#pragma once

#include <vector>

#include "boot_report.h"
#include "sim/platform.h"

namespace bootsim {

std::vector<DeviceNode> ReadDeviceTree(sim::Platform &platform);

}  // namespace bootsim
