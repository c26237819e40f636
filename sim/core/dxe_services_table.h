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
  // What Dispatch does: load and start the drivers that became dispatchable.
  // Returns EFI_NOT_FOUND when nothing was dispatched.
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
  unsigned dispatchCalls_ = 0;
};

}  // namespace sim
