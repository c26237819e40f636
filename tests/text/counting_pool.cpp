/*
 * Compiles the shared device path text code inside a namespace whose boot services table points at
 * a counting allocator. The wrappers at the end expose that copy to the tests. All calls share the
 * one PoolState from State(), so Reset has to run before a scenario that counts or refuses
 * allocations.
 */
#include "counting_pool.h"

#include <cstdlib>

#include "common/devicepath_text.h"
#include "common/memory_ops.h"

namespace text_test::counting_pool {

PoolState &State() {
  static PoolState state;
  return state;
}

void Reset(long failAt) { State() = PoolState{0, 0, failAt}; }

namespace env {

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  PoolState &s = State();
  // The index starts at 0 and a refused call still uses one up, so at most one call is refused
  // this way; a failAt of -1 never matches.
  const long index = static_cast<long>(s.allocations++);
  if (index == s.failAt) return EFI_OUT_OF_RESOURCES;
  *buffer = std::malloc(size == 0 ? 1 : size);
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  ++s.live;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(void *buffer) {
  --State().live;
  std::free(buffer);
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES *BootServices() {
  static EFI_BOOT_SERVICES table = [] {
    EFI_BOOT_SERVICES t{};
    t.AllocatePool = AllocatePool;
    t.FreePool = FreePool;
    return t;
  }();
  return &table;
}

inline constexpr bool DpSizeRejectsMalformed = true;

#include "common/pool_services_decl.inl"
#include "common/device_path_services_decl.inl"
#include "common/devicepath_text_decl.inl"
#include "common/pool_services.inl"
#include "common/device_path_services.inl"
#include "common/devicepath_text.inl"

}  // namespace env

CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN displayOnly, BOOLEAN allowShortcuts) {
  return env::DevicePathToText(path, displayOnly, allowShortcuts);
}

void Release(void *buffer) { env::PoolRelease(buffer); }

TextAppendFunction TextAppend() { return env::TextAppend; }

}  // namespace text_test::counting_pool
