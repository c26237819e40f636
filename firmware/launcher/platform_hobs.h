// HOBs a platform's earlier boot phases would have produced for bootselect,
// which this firmware's own phases do not.
#pragma once

#include "firmware/launcher/launcher_state.h"

namespace firmware::launcher {

// The timer calibration HOB: its presence tells bootselect the time-stamp
// counter is already calibrated, so it does not time it against the chipset's
// power-management timer at port 0x1808 (this virtual machine's chipset has
// that timer elsewhere). The HOB list is copied with the HOB added and the
// copy published in its place; drivers loaded from now on see the copy.
// EFI_ALREADY_STARTED when that timer does count there and no HOB is needed.
EFI_STATUS AddTimerCalibrationHob();

}  // namespace firmware::launcher
