// Arbitrary bytes as a device path handed in from outside. The checks may
// read only the bytes given and the zeros after them (a zero node stops
// every walk); whatever DpValidate accepts must survive every other service
// and the load policy list, and come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootselect/core/load_policy.h"
#include "bootselect/core/shared_services.h"
#include "bootselect_pool.h"

namespace {

// Past the input: enough zeros that a node header reached from any node in
// the input reads as type 0, length 0.
constexpr size_t kZeroTail = 0x10004;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace bootselect;
  ResetDriverState();
  common::host::HostPool &pool = fuzz::FreshBootselectPool();

  std::vector<uint8_t> bytes(data, data + size);
  bytes.resize(size + kZeroTail, 0);
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());

  BOOLEAN wellFormed = DpIsWellFormed(path);
  EFI_STATUS valid = DpValidate(path);
  (void)DpSize(path);
  (void)DpLastNode(path);

  if (wellFormed) {
    EFI_DEVICE_PATH_PROTOCOL *cursor = path;
    UINTN instanceSize = 0;
    while (cursor != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *instance = DpNextInstance(&cursor, &instanceSize);
      if (instance == nullptr) break;
      if (!DpIsWellFormed(instance)) std::abort();
      PoolRelease(instance);
    }
    EFI_DEVICE_PATH_PROTOCOL *joined = DpConcat(path, path);
    if (joined == nullptr || !DpIsWellFormed(joined)) std::abort();
    EFI_DEVICE_PATH_PROTOCOL *both = DpAddInstance(path, joined);
    PoolRelease(both);
    PoolRelease(joined);
  }

  if (!EFI_ERROR(valid)) {
    EFI_DEVICE_PATH_PROTOCOL *copy = DpClone(path);
    if (copy == nullptr || !DpEqual(copy, path)) std::abort();
    INT32 value = 0;
    if (SetDevicePolicy(&gDeviceLoadPolicy, path, 1) != EFI_SUCCESS) std::abort();
    if (GetDevicePolicy(&gDeviceLoadPolicy, copy, &value) != EFI_SUCCESS || value != 1) std::abort();
    if (SetDevicePolicy(&gDeviceLoadPolicy, copy, 0) != EFI_SUCCESS) std::abort();
    if (gDriverState.Policies.Head != nullptr) std::abort();
    PoolRelease(copy);
  }
  if (pool.BadFrees() != 0 || pool.Live() != 0) std::abort();
  return 0;
}
