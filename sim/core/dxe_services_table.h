// The PI DXE services table over a GCD memory and I/O space map the test
// describes, and Dispatch through a host dispatcher.
#pragma once

#include <functional>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

class Platform;

class DxeServicesTable {
 public:
  explicit DxeServicesTable(Platform &platform);
  EFI_DXE_SERVICES *Table() { return &table_; }

  // ---- host view
  // Describes a region of the memory space map directly (no rules).
  void DescribeMemory(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_MEMORY_TYPE type, UINT64 capabilities,
                      UINT64 attributes = 0);
  void DescribeIo(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_IO_TYPE type);
  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &MemoryMap() const { return memory_; }
  const std::vector<EFI_GCD_IO_SPACE_DESCRIPTOR> &IoMap() const { return io_; }
  // Drivers waiting for the dispatcher, by file path (e.g. an FV file's
  // Fv(...)/FvFile(...) path). Dispatch loads and starts them in order; one
  // refused by the security policy is dropped, one answered with
  // EFI_SECURITY_VIOLATION stays loaded but not started (as a deferred image).
  void QueueDriver(std::vector<uint8_t> filePath) { queue_.push_back(std::move(filePath)); }
  size_t QueuedDrivers() const { return queue_.size(); }
  // Replaces the queue-based dispatcher. Returns EFI_NOT_FOUND when nothing
  // was dispatched.
  void SetDispatcher(std::function<EFI_STATUS()> dispatcher) { dispatcher_ = std::move(dispatcher); }
  unsigned DispatchCalls() const { return dispatchCalls_; }

  // ---- firmware view
  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 caps);
  EFI_STATUS AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocType, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                 UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor);
  EFI_STATUS SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
  EFI_STATUS SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
  EFI_STATUS GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map);
  EFI_STATUS AddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR *descriptor);
  EFI_STATUS GetIoSpaceMap(UINTN *count, EFI_GCD_IO_SPACE_DESCRIPTOR **map);
  EFI_STATUS Dispatch();

 private:
  EFI_STATUS DispatchQueue();

 public:
  static constexpr UINT64 kMemoryTop = 1ull << 39;  // 39 address bits
  static constexpr UINT64 kIoTop = 1ull << 16;

 private:
  // Splits descriptors so that [base, base+length) starts and ends on a
  // boundary; false when the range is outside the map.
  template <class D>
  static bool Split(std::vector<D> &map, UINT64 base, UINT64 length);
  template <class D>
  static void Merge(std::vector<D> &map);
  template <class D, class Pred>
  static bool AllIn(const std::vector<D> &map, UINT64 base, UINT64 length, Pred pred);

  Platform &platform_;
  EFI_DXE_SERVICES table_{};
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> memory_;
  std::vector<EFI_GCD_IO_SPACE_DESCRIPTOR> io_;
  std::function<EFI_STATUS()> dispatcher_;
  std::vector<std::vector<uint8_t>> queue_;
  bool dispatching_ = false;
  unsigned dispatchCalls_ = 0;
};

}  // namespace sim
