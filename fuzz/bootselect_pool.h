// The host pool the boot driver's fuzz targets run in: emptied for every
// input and handed to the driver as its boot services, so a target can
// check afterwards that the input left no block behind and freed nothing
// twice.
#pragma once

#include "bootselect/core/driver_state.h"
#include "common/host/host_pool.h"

namespace fuzz {

inline common::host::HostPool &BootselectPool() {
  static common::host::HostPool pool;
  return pool;
}

// Starts an input: the pool empty, the driver allocating from it.
inline common::host::HostPool &FreshBootselectPool() {
  common::host::HostPool &pool = BootselectPool();
  pool.Reset();
  bootselect::gDriverState.Services.BootServices = pool.Table();
  return pool;
}

}  // namespace fuzz
