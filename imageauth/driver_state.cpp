/*
 * Holds the driver's single state record and puts back the few fields whose idle value is not
 * zero.
 */
#include "imageauth/driver_state.h"

#include "common/memory_ops.h"

namespace imageauth {

DriverState gDriverState;

void ResetDriverState() {
  common::ZeroBytes(&gDriverState, sizeof(gDriverState));
  gDriverState.Services.Cache.SecureBootState = 0xFF;
  gDriverState.Services.NotifySignalsAtRegistration = TRUE;
  gDriverState.SecureBootState = 1;
  gDriverState.CurrentDigest.AlgorithmIndex = 4;
}

}  // namespace imageauth
