// imageauth's own copies of the platform services both drivers use. They
// differ from bootselect's in two ways: DpSize answers 0 for a path that is
// not well formed (nothing is ever sized or copied past a broken node), and
// a protocol notification is signalled once right after it is registered, so
// it also sees the instances installed before it.
#pragma once

#include "common/memory_ops.h"
#include "common/print.h"
#include "imageauth/driver_state.h"
#include "uefi/uefi.h"

namespace imageauth {

inline constexpr bool DpSizeRejectsMalformed = true;
inline constexpr bool NotifySignalsAtRegistration = true;

#include "common/pool_services_decl.inl"
#include "common/device_path_services_decl.inl"
#include "common/table_services_decl.inl"
#include "common/variable_services_decl.inl"
#include "common/event_services_decl.inl"

// Formatting allocates nothing, so both drivers use the one engine as it is.
using common::FormatToBuffer;

}  // namespace imageauth
