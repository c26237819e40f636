// Pool and page allocation with the memory type of every allocation kept, and
// the UEFI memory map built from them. Physical addresses are host addresses
// (identity mapping), as drivers turn one into the other freely.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

class Platform;

class MemoryService {
 public:
  explicit MemoryService(Platform &platform) : platform_(platform) {}
  ~MemoryService();

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  EFI_STATUS FreePool(void *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS GetMemoryMap(UINTN *mapSize, EFI_MEMORY_DESCRIPTOR *map, UINTN *mapKey, UINTN *descriptorSize,
                          UINT32 *descriptorVersion);
  UINTN MapKey() const { return mapKey_; }

  // Descriptors are larger than the record, as on real firmware, so callers
  // that step by sizeof instead of DescriptorSize are caught.
  static constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

  // Host queries.
  bool IsPool(const void *buffer) const { return pool_.count(const_cast<void *>(buffer)) != 0; }
  EFI_MEMORY_TYPE PoolType(const void *buffer) const;
  UINTN PoolSize(const void *buffer) const;
  // Pages of one type in the memory map (pool counts by the pages it occupies).
  UINT64 PagesOfType(EFI_MEMORY_TYPE type) const;
  size_t LivePoolAllocations() const { return pool_.size(); }
  // Conventional memory reported in the map (default 1 GiB).
  void SetSystemMemory(UINT64 bytes) { systemMemory_ = bytes; }
  // Consulted before each pool allocation: true makes it fail with
  // EFI_OUT_OF_RESOURCES, as a full memory map would.
  using PoolFault = std::function<bool(EFI_MEMORY_TYPE type, UINTN size)>;
  void SetPoolFault(PoolFault fault) { poolFault_ = std::move(fault); }
  // Releases everything (a new boot starts with empty memory).
  void Reset();

 private:
  struct PoolBlock {
    EFI_MEMORY_TYPE type;
    UINTN size;
  };
  struct PageBlock {
    EFI_MEMORY_TYPE type;
    UINTN pages;
    bool mapped;  // from mmap (fixed or below-4 GiB placement)
  };
  static bool ValidAllocationType(EFI_MEMORY_TYPE type);
  std::vector<EFI_MEMORY_DESCRIPTOR> BuildMap() const;

  Platform &platform_;
  std::map<void *, PoolBlock> pool_;
  std::map<EFI_PHYSICAL_ADDRESS, PageBlock> pages_;
  std::map<EFI_MEMORY_TYPE, UINT64> poolPagesByType_;
  // Live pool bytes of each type with a real pool's header overhead, kept as
  // blocks come and go so an allocation costs no walk over every block.
  std::map<EFI_MEMORY_TYPE, UINT64> poolBytesByType_;
  UINTN mapKey_ = 1;
  UINT64 systemMemory_ = 1ull << 30;
  PoolFault poolFault_;
};

}  // namespace sim
