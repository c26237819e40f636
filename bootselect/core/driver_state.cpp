/*
 * Defines the shared driver record and its reset, which leaves one cached field non-zero.
 */
#include "bootselect/core/driver_state.h"

#include "common/memory_ops.h"

namespace bootselect {

DriverState gDriverState;

void ResetDriverState() {
  common::ZeroBytes(&gDriverState, sizeof(gDriverState));
  gDriverState.Services.Cache.SecureBootState = 0xFF;
}

}  // namespace bootselect
