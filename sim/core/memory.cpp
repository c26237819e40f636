/*
 * Backs simulated UEFI pool and page allocations with host memory and keeps a record of every live
 * block. BuildMap derives the memory map from those records on demand, and both GetMemoryMap and
 * PagesOfType read it from there. The map key they share moves on Reset, on a successful page
 * allocation or free, and when a type's pool outgrows its pages, so a caller holding an old key
 * can tell that the map changed.
 */
#include "sim/core/memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "sim/platform.h"

namespace sim {

namespace {
// Where the synthetic parts of the map (conventional memory, pool pages)
// are placed; far from any host mapping the drivers could touch.
constexpr EFI_PHYSICAL_ADDRESS kConventionalBase = 0x100000;
constexpr UINTN kPoolGranule = 8;
constexpr UINT64 kPoolHeader = 24;  // header overhead of a real pool
}  // namespace

MemoryService::~MemoryService() { Reset(); }

void MemoryService::Reset() {
  for (auto &[p, b] : pool_) std::free(p);
  pool_.clear();
  for (auto &[addr, b] : pages_) {
    if (b.mapped)
      munmap(reinterpret_cast<void *>(addr), EfiPagesToSize(b.pages));
    else
      std::free(reinterpret_cast<void *>(addr));
  }
  pages_.clear();
  poolPagesByType_.clear();
  poolBytesByType_.clear();
  // The key moves on instead of returning to 1, so a key taken before the reset does not match
  // afterwards.
  ++mapKey_;
}

// Types between EfiMaxMemoryType and 0x6FFFFFFF are refused, as are the three that describe memory
// nobody has allocated.
bool MemoryService::ValidAllocationType(EFI_MEMORY_TYPE type) {
  UINT32 t = type;
  if (t >= 0x70000000u) return true;  // OEM and OS vendor ranges
  if (t >= EfiMaxMemoryType) return false;
  return type != EfiConventionalMemory && type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

EFI_STATUS MemoryService::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (!buffer || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  // Capping the size first also keeps the rounding below from wrapping around.
  if (size > (1ull << 36)) return EFI_OUT_OF_RESOURCES;
  if (poolFault_ && poolFault_(type, size)) return EFI_OUT_OF_RESOURCES;
  // Rounds up to a multiple of 8, with zero treated as one byte: 0 gives 8 and 13 gives 16. The
  // block still records the size asked for.
  size_t rounded = ((size ? size : 1) + kPoolGranule - 1) & ~(kPoolGranule - 1);
  void *p = std::aligned_alloc(kPoolGranule, rounded);
  if (!p) return EFI_OUT_OF_RESOURCES;
  // Fresh pool is not zeroed on real firmware; fill it so a caller relying on
  // zeroes shows up.
  std::memset(p, 0xAF, rounded);
  pool_[p] = {type, size};
  UINT64 before = poolPagesByType_[type];
  UINT64 &bytes = poolBytesByType_[type];
  bytes += size + kPoolHeader;
  UINT64 after = EfiSizeToPages(bytes);
  // The page count is a high-water mark. Three 2000-byte blocks bring the type's bytes to 2024,
  // 4048 and 6072, so the first and third add a page and move the key while the second does not.
  if (after > before) {
    poolPagesByType_[type] = after;
    ++mapKey_;
  }
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryService::FreePool(void *buffer) {
  auto it = buffer ? pool_.find(buffer) : pool_.end();
  if (it == pool_.end()) {
    platform_.ReportMisuse("FreePool of a buffer that is not pool");
    return EFI_INVALID_PARAMETER;
  }
  // Only the byte count drops; the pages stay with the type, so freeing pool changes neither the
  // map nor the key.
  poolBytesByType_[it->second.type] -= it->second.size + kPoolHeader;
  std::free(buffer);
  pool_.erase(it);
  return EFI_SUCCESS;
}

// EfiMaxMemoryType can stand for "not pool" because no allocation is accepted with that type.
EFI_MEMORY_TYPE MemoryService::PoolType(const void *buffer) const {
  auto it = pool_.find(const_cast<void *>(buffer));
  return it == pool_.end() ? EfiMaxMemoryType : it->second.type;
}

UINTN MemoryService::PoolSize(const void *buffer) const {
  auto it = pool_.find(const_cast<void *>(buffer));
  return it == pool_.end() ? 0 : it->second.size;
}

EFI_STATUS MemoryService::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS *memory) {
  if (!memory || type >= MaxAllocateType || !ValidAllocationType(memoryType)) return EFI_INVALID_PARAMETER;
  if (pages == 0 || pages > (1ull << 24)) return pages == 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  size_t bytes = EfiPagesToSize(pages);
  void *p = nullptr;
  bool mapped = false;
  if (type == AllocateAddress) {
    if (*memory & (EFI_PAGE_SIZE - 1)) return EFI_NOT_FOUND;
    // MAP_FIXED_NOREPLACE refuses a range already in use, where MAP_FIXED would overwrite host
    // mappings. Kernels that don't know the flag take the address as a hint, hence the comparison
    // below.
    p = mmap(reinterpret_cast<void *>(*memory), bytes, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p) != *memory) {
      if (p != MAP_FAILED) munmap(p, bytes);
      return EFI_NOT_FOUND;
    }
    mapped = true;
  } else if (type == AllocateMaxAddress && *memory <= 0xFFFFFFFFull) {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
    // The limit is inclusive and applies to the last byte: one page at 0x40000000 fits a limit of
    // 0x40000FFF.
    if (reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p) + bytes - 1 > *memory) {
      munmap(p, bytes);
      return EFI_NOT_FOUND;
    }
    mapped = true;
  } else {
    p = std::aligned_alloc(EFI_PAGE_SIZE, bytes);
    if (!p) return EFI_OUT_OF_RESOURCES;
    if (type == AllocateMaxAddress && reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p) + bytes - 1 > *memory) {
      std::free(p);
      return EFI_NOT_FOUND;
    }
  }
  // Anonymous mappings arrive zeroed, so they need the fill as much as heap blocks do.
  std::memset(p, 0xAF, bytes);
  auto addr = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
  pages_[addr] = {memoryType, pages, mapped};
  ++mapKey_;
  *memory = addr;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryService::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto it = pages_.find(memory);
  if (it == pages_.end()) return EFI_NOT_FOUND;
  // An allocation is freed whole, from its first address; part of one is refused.
  if (it->second.pages != pages) return EFI_INVALID_PARAMETER;
  if (it->second.mapped)
    munmap(reinterpret_cast<void *>(memory), EfiPagesToSize(pages));
  else
    std::free(reinterpret_cast<void *>(memory));
  pages_.erase(it);
  ++mapKey_;
  return EFI_SUCCESS;
}

std::vector<EFI_MEMORY_DESCRIPTOR> MemoryService::BuildMap() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  EFI_PHYSICAL_ADDRESS next = kConventionalBase;
  // Pool pages are carved from the low end of system memory, one run per type.
  for (auto &[type, count] : poolPagesByType_) {
    if (!count) continue;
    map.push_back({type, next, 0, count, EFI_MEMORY_WB});
    next += EfiPagesToSize(count);
  }
  UINT64 used = next - kConventionalBase;
  // The guard keeps the unsigned subtraction from wrapping once pool reaches the configured size.
  // With 1 GiB and 3 pool pages, conventional memory starts at 0x103000 with 262141 pages.
  if (systemMemory_ > used)
    map.push_back({EfiConventionalMemory, next, 0, EfiSizeToPages(systemMemory_ - used), EFI_MEMORY_WB});
  for (auto &[addr, b] : pages_) map.push_back({b.type, addr, 0, b.pages, EFI_MEMORY_WB});
  return map;
}

UINT64 MemoryService::PagesOfType(EFI_MEMORY_TYPE type) const {
  UINT64 total = 0;
  for (auto &d : BuildMap())
    if (d.Type == type) total += d.NumberOfPages;
  return total;
}

EFI_STATUS MemoryService::GetMemoryMap(UINTN *mapSize, EFI_MEMORY_DESCRIPTOR *map, UINTN *mapKey, UINTN *descriptorSize,
                                       UINT32 *descriptorVersion) {
  if (!mapSize) return EFI_INVALID_PARAMETER;
  auto descriptors = BuildMap();
  UINTN need = descriptors.size() * kDescriptorSize;
  if (descriptorSize) *descriptorSize = kDescriptorSize;
  if (descriptorVersion) *descriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  // The usual first call passes size 0 and learns the size needed; the descriptor size and version
  // are already filled in by then.
  if (*mapSize < need) {
    *mapSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map || !mapKey || !descriptorSize || !descriptorVersion) return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<uint8_t *>(map);
  // Clears the 8 bytes after each record that the copies below leave untouched.
  std::memset(out, 0, need);
  for (size_t i = 0; i < descriptors.size(); ++i)
    std::memcpy(out + i * kDescriptorSize, &descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  *mapSize = need;
  *mapKey = mapKey_;
  return EFI_SUCCESS;
}

}  // namespace sim
