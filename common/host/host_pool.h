// Pool services on the host heap, for running the shared services and the
// drivers' pool users outside the simulated platform (host tools, tests,
// fuzz targets). Each pool has a boot-services table of its own whose only
// members are AllocatePool and FreePool; it counts what it hands out and can
// refuse chosen allocations, so a test can check that running out of memory
// leaks nothing and that nothing is released twice or never allocated.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "common/shared_context.h"

namespace common::host {

class HostPool {
 public:
  HostPool();
  // Frees whatever is still allocated.
  ~HostPool();
  HostPool(const HostPool &) = delete;
  HostPool &operator=(const HostPool &) = delete;

  EFI_BOOT_SERVICES *Table() { return &table_; }
  // A context whose only service is this pool.
  SharedContext Context() {
    SharedContext context{};
    context.BootServices = &table_;
    return context;
  }

  size_t Allocations() const;  // AllocatePool calls, refused ones included
  size_t Releases() const;     // FreePool calls that released a block
  size_t Live() const;         // blocks handed out and not released
  size_t BadFrees() const;     // FreePool calls on a block this pool does not hold
  bool Holds(const void *buffer) const;
  std::vector<void *> LiveBlocks() const;

  // The allocation of this index (0 is the first since construction or
  // Reset) is refused with EFI_OUT_OF_RESOURCES.
  void FailAllocation(size_t index) { FailAllocations(index, 1); }
  // The next count allocations are refused.
  void FailNext(size_t count) { FailAllocations(Allocations(), count); }
  // Every allocation from now on is refused.
  void FailAll() { FailNext(SIZE_MAX); }
  void FailNone() { FailAllocations(0, 0); }
  // Frees every live block and starts counting again, refusing nothing.
  void Reset();

 private:
  void FailAllocations(size_t first, size_t count);
  EFI_STATUS Allocate(UINTN size, void **buffer);
  EFI_STATUS Free(void *buffer);
  template <size_t Slot>
  friend struct PoolSlot;

  EFI_BOOT_SERVICES table_{};
  size_t slot_;
  mutable std::mutex lock_;
  std::map<void *, size_t> blocks_;
  size_t allocations_ = 0;
  size_t releases_ = 0;
  size_t badFrees_ = 0;
  size_t failFirst_ = 0;
  size_t failCount_ = 0;
};

}  // namespace common::host
