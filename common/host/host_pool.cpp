/*
 * Routes boot-services pool calls, which carry no object pointer, to individual HostPool objects.
 * The constructor claims a slot and puts that slot's two static functions in its table; a call
 * through the table finds the pool by slot and enters its Allocate or Free, which update the block
 * map and counters under the pool's lock. The destructor frees what is left and gives the slot
 * back, so a table must not be used after its pool is gone.
 */
#include "common/host/host_pool.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace common::host {

namespace {

// A boot-services member has no context argument, so each live pool takes
// one of a fixed number of slots, each with its own pair of functions.
constexpr size_t kSlots = 16;
// A null entry is a free slot. gSlotLock covers claiming and giving back; an entry does not change
// while its pool lives, and PoolSlot reads it without the lock.
std::array<HostPool *, kSlots> gSlots{};
std::mutex gSlotLock;

}  // namespace

// Kept out of the unnamed namespace so that it is the PoolSlot the header befriends, which gives
// it access to the private Allocate and Free.
template <size_t Slot>
struct PoolSlot {
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
    return gSlots[Slot]->Allocate(size, buffer);
  }
  static EFI_STATUS EFIAPI Free(void *buffer) { return gSlots[Slot]->Free(buffer); }
};

namespace {

struct SlotFunctions {
  decltype(EFI_BOOT_SERVICES::AllocatePool) Allocate;
  decltype(EFI_BOOT_SERVICES::FreePool) Free;
};

// Expands the indices 0 to kSlots - 1, so entry n holds the functions that look up gSlots[n].
template <size_t... Slot>
constexpr std::array<SlotFunctions, kSlots> MakeSlotFunctions(std::index_sequence<Slot...>) {
  return {SlotFunctions{&PoolSlot<Slot>::Allocate, &PoolSlot<Slot>::Free}...};
}

constexpr std::array<SlotFunctions, kSlots> kSlotFunctions = MakeSlotFunctions(std::make_index_sequence<kSlots>());

}  // namespace

HostPool::HostPool() {
  std::lock_guard<std::mutex> guard(gSlotLock);
  // Takes the lowest free slot; slot_ reaches kSlots only when every slot is in use.
  for (slot_ = 0; slot_ < kSlots && gSlots[slot_] != nullptr; ++slot_) {
  }
  if (slot_ == kSlots) {
    std::fprintf(stderr, "HostPool: more than %zu pools alive at once\n", kSlots);
    std::abort();
  }
  gSlots[slot_] = this;
  table_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  table_.AllocatePool = kSlotFunctions[slot_].Allocate;
  table_.FreePool = kSlotFunctions[slot_].Free;
}

HostPool::~HostPool() {
  Reset();
  std::lock_guard<std::mutex> guard(gSlotLock);
  gSlots[slot_] = nullptr;
}

size_t HostPool::Allocations() const {
  std::lock_guard<std::mutex> guard(lock_);
  return allocations_;
}

size_t HostPool::Releases() const {
  std::lock_guard<std::mutex> guard(lock_);
  return releases_;
}

size_t HostPool::Live() const {
  std::lock_guard<std::mutex> guard(lock_);
  return blocks_.size();
}

size_t HostPool::BadFrees() const {
  std::lock_guard<std::mutex> guard(lock_);
  return badFrees_;
}

bool HostPool::Holds(const void *buffer) const {
  std::lock_guard<std::mutex> guard(lock_);
  return blocks_.count(const_cast<void *>(buffer)) != 0;
}

std::vector<void *> HostPool::LiveBlocks() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<void *> live;
  for (const auto &[block, size] : blocks_) live.push_back(block);
  return live;
}

void HostPool::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto &[block, size] : blocks_) std::free(block);
  blocks_.clear();
  allocations_ = releases_ = badFrees_ = 0;
  failFirst_ = failCount_ = 0;
}

void HostPool::FailAllocations(size_t first, size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  failFirst_ = first;
  failCount_ = count;
}

EFI_STATUS HostPool::Allocate(UINTN size, void **buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(lock_);
  // The index is taken before the refusal test, so refused calls advance it too and a refused
  // range runs out.
  const size_t index = allocations_++;
  // Subtracting avoids the overflow of failFirst_ + failCount_: after FailAll at index 3, 3 +
  // SIZE_MAX would wrap to 2 and refuse nothing.
  if (index >= failFirst_ && index - failFirst_ < failCount_) return EFI_OUT_OF_RESOURCES;
  *buffer = std::malloc(size == 0 ? 1 : size);
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  blocks_[*buffer] = size;
  return EFI_SUCCESS;
}

EFI_STATUS HostPool::Free(void *buffer) {
  std::lock_guard<std::mutex> guard(lock_);
  // Null or an already released block is not in the map, so it is counted and never reaches
  // std::free.
  if (blocks_.erase(buffer) == 0) {
    ++badFrees_;
    return EFI_INVALID_PARAMETER;
  }
  std::free(buffer);
  ++releases_;
  return EFI_SUCCESS;
}

}  // namespace common::host
