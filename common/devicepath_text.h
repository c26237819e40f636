// Device path to text: the UEFI text form of a device path, built in pool.
//
// The conversion allocates, so each driver compiles its own copy against its
// own pool services, the shared-services way:
//   header:  namespace drv { #include "common/devicepath_text_decl.inl" }
//   source:  namespace drv { #include "common/devicepath_text.inl" }
// The including namespace provides PoolAllocZeroed, PoolResize, PoolRelease
// (common/pool_services_decl.inl) and DpIsWellFormed
// (common/device_path_services_decl.inl). bootselect's copy is declared in
// bootselect/core/devicepath_text.h, imageauth's in imageauth/devicepath_text.h;
// host tools use common/host/devicepath_text_host.h.
#pragma once

#include "common/print.h"
#include "uefi/uefi.h"

namespace common {

// The growing text of one conversion. Starts all zero; Text is UCS-2 pool,
// NUL-terminated once anything was appended; Capacity counts bytes.
struct TextBuilder {
  CHAR16 *Text;
  UINTN Count;
  UINTN Capacity;
};

}  // namespace common
