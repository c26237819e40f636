/*
 * Keeps the memory and I/O space maps behind the DXE services table and runs queued drivers.
 * Firmware calls enter through the thunks, which forward to the current platform's object. Both
 * maps are ordered by address without gaps, with unused ranges held as non-existent entries. A
 * service call that edits a map checks the whole range first, cuts descriptors at its ends with
 * Split, changes the pieces inside and, except in AllocateMemorySpace, joins equal neighbours with
 * Merge. Dispatch is separate: it uses an installed dispatcher or works through the queue of
 * driver paths.
 */
#include "sim/core/dxe_services_table.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "sim/core/boot_services_table.h"
#include "sim/platform.h"

namespace sim {

namespace thunks {

// Table entries are plain function pointers with no object argument, so the thunks find their
// object through the platform that is current at the time of the call.
DxeServicesTable &D() { return Platform::Current().Dxe(); }

EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE t, EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 c) {
  return D().AddMemorySpace(t, b, l, c);
}
EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE a, EFI_GCD_MEMORY_TYPE t, UINTN al, UINT64 l,
                                      EFI_PHYSICAL_ADDRESS *b, EFI_HANDLE i, EFI_HANDLE d) {
  return D().AllocateMemorySpace(a, t, al, l, b, i, d);
}
EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS b, UINT64 l) { return D().FreeMemorySpace(b, l); }
EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS b, UINT64 l) { return D().RemoveMemorySpace(b, l); }
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS b, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d) {
  return D().GetMemorySpaceDescriptor(b, d);
}
EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 a) {
  return D().SetMemorySpaceAttributes(b, l, a);
}
EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *n, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **m) {
  return D().GetMemorySpaceMap(n, m);
}
EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE t, EFI_PHYSICAL_ADDRESS b, UINT64 l) { return D().AddIoSpace(t, b, l); }
EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS *,
                                  EFI_HANDLE, EFI_HANDLE) {
  // I/O space allocation is not modelled.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS b, UINT64 l) { return D().RemoveIoSpace(b, l); }
EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS b, EFI_GCD_IO_SPACE_DESCRIPTOR *d) {
  return D().GetIoSpaceDescriptor(b, d);
}
EFI_STATUS EFIAPI GetIoSpaceMap(UINTN *n, EFI_GCD_IO_SPACE_DESCRIPTOR **m) { return D().GetIoSpaceMap(n, m); }
EFI_STATUS EFIAPI Dispatch() { return D().Dispatch(); }
EFI_STATUS EFIAPI Schedule(EFI_HANDLE, const EFI_GUID *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI Trust(EFI_HANDLE, const EFI_GUID *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI ProcessFirmwareVolume(const void *, UINTN, EFI_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 c) {
  return D().SetMemorySpaceCapabilities(b, l, c);
}

}  // namespace thunks

namespace {

// Written with a subtraction because base + length could wrap. With top 0x10000 and base 0xFFF0,
// length 0x10 passes and 0x11 fails. Zero lengths are refused.
bool RangeOk(UINT64 base, UINT64 length, UINT64 top) { return length != 0 && base < top && length <= top - base; }

}  // namespace

DxeServicesTable::DxeServicesTable(Platform &platform) : platform_(platform) {
  table_.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  table_.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  table_.Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  table_.AddMemorySpace = thunks::AddMemorySpace;
  table_.AllocateMemorySpace = thunks::AllocateMemorySpace;
  table_.FreeMemorySpace = thunks::FreeMemorySpace;
  table_.RemoveMemorySpace = thunks::RemoveMemorySpace;
  table_.GetMemorySpaceDescriptor = thunks::GetMemorySpaceDescriptor;
  table_.SetMemorySpaceAttributes = thunks::SetMemorySpaceAttributes;
  table_.GetMemorySpaceMap = thunks::GetMemorySpaceMap;
  table_.AddIoSpace = thunks::AddIoSpace;
  table_.AllocateIoSpace = thunks::AllocateIoSpace;
  table_.FreeIoSpace = thunks::FreeIoSpace;
  table_.RemoveIoSpace = thunks::RemoveIoSpace;
  table_.GetIoSpaceDescriptor = thunks::GetIoSpaceDescriptor;
  table_.GetIoSpaceMap = thunks::GetIoSpaceMap;
  table_.Dispatch = thunks::Dispatch;
  table_.Schedule = thunks::Schedule;
  table_.Trust = thunks::Trust;
  table_.ProcessFirmwareVolume = thunks::ProcessFirmwareVolume;
  table_.SetMemorySpaceCapabilities = thunks::SetMemorySpaceCapabilities;
  // The CRC covers the entries, so it is computed after the last pointer is set. A later change to
  // the table needs it computed again.
  UpdateTableCrc(&table_.Hdr);
  // One non-existent descriptor spans the whole space. Later edits cut, relabel or join
  // descriptors, so the map keeps covering every address below the top exactly once.
  memory_.push_back({0, kMemoryTop, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr});
  io_.push_back({0, kIoTop, EfiGcdIoTypeNonExistent, nullptr, nullptr});
}

// Makes base and base + length fall on descriptor boundaries. Cutting 0x400+0x200 out of a
// descriptor 0x0 to 0x1000 leaves 0x0 to 0x400, 0x400 to 0x600 and 0x600 to 0x1000, with the other
// fields copied to the pieces.
template <class D>
bool DxeServicesTable::Split(std::vector<D> &map, UINT64 base, UINT64 length) {
  for (UINT64 cut : {base, base + length}) {
    // Both comparisons are strict, so a cut that already lies on a boundary finds nothing and no
    // empty descriptor is made.
    auto it = std::find_if(map.begin(), map.end(),
                           [cut](const D &d) { return d.BaseAddress < cut && cut < d.BaseAddress + d.Length; });
    if (it == map.end()) continue;
    D upper = *it;
    upper.BaseAddress = cut;
    // Must be worked out before the lower piece is shortened on the next line, since it needs the
    // old length.
    upper.Length = it->BaseAddress + it->Length - cut;
    it->Length = cut - it->BaseAddress;
    // Inserted right after the lower piece to keep the map in address order. The insert may move
    // the storage, so the iterator is looked up afresh for the second cut.
    map.insert(it + 1, upper);
  }
  return true;
}

// Undoes cuts that no longer separate anything, so the map does not keep growing as ranges are
// changed and restored.
template <class D>
void DxeServicesTable::Merge(std::vector<D> &map) {
  for (size_t i = 1; i < map.size();) {
    D &a = map[i - 1], &b = map[i];
    // The copy takes a's base and length so that the byte comparison tests just the remaining
    // fields, such as type and owner.
    D bb = b;
    bb.BaseAddress = a.BaseAddress;
    bb.Length = a.Length;
    if (a.BaseAddress + a.Length == b.BaseAddress && std::memcmp(&a, &bb, sizeof(D)) == 0) {
      a.Length += b.Length;
      // The index stays put so that the grown descriptor is compared with its new neighbour; three
      // alike collapse into one this way.
      map.erase(map.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

// Tests the descriptors that overlap the range, even partly, so it works before Split. A range
// that overlaps nothing would give true, and the end is a plain sum, so callers check RangeOk
// first.
template <class D, class Pred>
bool DxeServicesTable::AllIn(const std::vector<D> &map, UINT64 base, UINT64 length, Pred pred) {
  UINT64 end = base + length;
  for (auto &d : map) {
    UINT64 dEnd = d.BaseAddress + d.Length;
    if (dEnd <= base || d.BaseAddress >= end) continue;
    if (!pred(d)) return false;
  }
  return true;
}

// Overwrites the range whatever its present type or owner, and clears the owner. The service calls
// do their own checks before coming here; a range outside the space is ignored without a report.
void DxeServicesTable::DescribeMemory(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_MEMORY_TYPE type,
                                      UINT64 capabilities, UINT64 attributes) {
  if (!RangeOk(base, length, kMemoryTop)) return;
  Split(memory_, base, length);
  // After Split a descriptor lies wholly inside or wholly outside the range, so testing its base
  // is enough. The other editing loops depend on this too.
  for (auto &d : memory_)
    if (d.BaseAddress >= base && d.BaseAddress < base + length) {
      d.GcdMemoryType = type;
      d.Capabilities = capabilities;
      d.Attributes = attributes;
      d.ImageHandle = d.DeviceHandle = nullptr;
    }
  Merge(memory_);
}

void DxeServicesTable::DescribeIo(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_IO_TYPE type) {
  if (!RangeOk(base, length, kIoTop)) return;
  Split(io_, base, length);
  for (auto &d : io_)
    if (d.BaseAddress >= base && d.BaseAddress < base + length) d.GcdIoType = type;
  Merge(io_);
}

EFI_STATUS DxeServicesTable::AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                            UINT64 caps) {
  if (length == 0 || type == EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum)
    return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length, kMemoryTop)) return EFI_UNSUPPORTED;
  // The whole range must be unused; one overlapping descriptor of another type refuses the call
  // and leaves the map unchanged.
  if (!AllIn(memory_, base, length, [](auto &d) { return d.GcdMemoryType == EfiGcdMemoryTypeNonExistent; }))
    return EFI_ACCESS_DENIED;
  // New space starts with no attributes set; SetMemorySpaceAttributes can then turn on those that
  // caps allows.
  DescribeMemory(base, length, type, caps, 0);
  platform_.Record("AddMemorySpace", fmt::format("0x{:X}+0x{:X}", base, length), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServicesTable::RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length, kMemoryTop)) return EFI_NOT_FOUND;
  if (!AllIn(memory_, base, length, [](auto &d) { return d.GcdMemoryType != EfiGcdMemoryTypeNonExistent; }))
    return EFI_NOT_FOUND;
  // Checked after existence, so a missing range reports not found and an allocated one access
  // denied. Allocated space has to be freed before it can be removed.
  if (!AllIn(memory_, base, length, [](auto &d) { return d.ImageHandle == nullptr; })) return EFI_ACCESS_DENIED;
  DescribeMemory(base, length, EfiGcdMemoryTypeNonExistent, 0, 0);
  platform_.Record("RemoveMemorySpace", fmt::format("0x{:X}+0x{:X}", base, length), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServicesTable::AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocType, EFI_GCD_MEMORY_TYPE type,
                                                 UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base,
                                                 EFI_HANDLE image, EFI_HANDLE device) {
  if (!base || !image || length == 0 || allocType >= EfiGcdMaxAllocateType || type >= EfiGcdMemoryTypeMaximum ||
      alignment >= 64)
    return EFI_INVALID_PARAMETER;
  // The alignment argument is a power of two: 12 means 0x1000. Values from 64 up were refused
  // above because the shift would be undefined.
  UINT64 align = 1ull << alignment;
  // A start fits when it is aligned, in range, and covered by unowned space of the wanted type.
  // The space may span several neighbouring descriptors, which matters for a fixed address; the
  // search below stays within one descriptor at a time.
  auto fits = [&](UINT64 start) {
    if (start % align || !RangeOk(start, length, kMemoryTop)) return false;
    return AllIn(memory_, start, length, [&](auto &d) { return d.GcdMemoryType == type && !d.ImageHandle; });
  };
  std::optional<UINT64> found;
  if (allocType == EfiGcdAllocateAddress) {
    if (fits(*base)) found = *base;
  } else {
    bool topDown = allocType == EfiGcdAllocateAnySearchTopDown || allocType == EfiGcdAllocateMaxAddressSearchTopDown;
    bool bounded =
        allocType == EfiGcdAllocateMaxAddressSearchBottomUp || allocType == EfiGcdAllocateMaxAddressSearchTopDown;
    // In the bounded modes *base comes in as the highest address the block may use, and it goes
    // out as the chosen start. A limit of 0x8FFF gives an end of 0x9000 below.
    UINT64 limit = bounded ? *base : kMemoryTop - 1;
    for (auto &d : memory_) {
      if (d.GcdMemoryType != type || d.ImageHandle || d.Length < length) continue;
      // Rounds up to the alignment: 0x1234 with align 0x1000 becomes 0x2000.
      UINT64 lo = (d.BaseAddress + align - 1) & ~(align - 1);
      UINT64 hiEnd = std::min<UINT64>(d.BaseAddress + d.Length, limit + 1);
      // The first test keeps the unsigned subtraction in the second from wrapping when the limit
      // leaves less room than length.
      if (hiEnd < length || lo > hiEnd - length) continue;
      // For free space 0x1000 to 0x9800, length 0x1000 and align 0x1000, bottom-up takes 0x1000.
      // Top-down starts from 0x8800 and rounds down to 0x8000.
      UINT64 cand = topDown ? ((hiEnd - length) & ~(align - 1)) : lo;
      // Rounding down can fall below the aligned start, hence the check against lo. The best
      // candidate over the descriptors is kept: the highest for top-down, the lowest otherwise.
      if (cand >= lo && fits(cand) && (!found || (topDown ? cand > *found : cand < *found))) found = cand;
    }
  }
  if (!found) return EFI_NOT_FOUND;
  // There is no Merge afterwards, so the block keeps its own descriptors until a later edit joins
  // equal neighbours.
  Split(memory_, *found, length);
  for (auto &d : memory_)
    if (d.BaseAddress >= *found && d.BaseAddress < *found + length) {
      d.ImageHandle = image;
      d.DeviceHandle = device;
    }
  *base = *found;
  return EFI_SUCCESS;
}

// The whole range must be allocated, but it may be part of a block or span blocks with different
// owners. Clearing the handles lets Merge join the range to free neighbours.
EFI_STATUS DxeServicesTable::FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length, kMemoryTop) ||
      !AllIn(memory_, base, length, [](auto &d) { return d.ImageHandle != nullptr; }))
    return EFI_NOT_FOUND;
  Split(memory_, base, length);
  for (auto &d : memory_)
    if (d.BaseAddress >= base && d.BaseAddress < base + length) d.ImageHandle = d.DeviceHandle = nullptr;
  Merge(memory_);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServicesTable::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base,
                                                      EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  if (!descriptor) return EFI_INVALID_PARAMETER;
  // Any address inside a descriptor finds it, so base need not be its start. Unused ranges are
  // found too, with the non-existent type.
  for (auto &d : memory_)
    if (base >= d.BaseAddress && base - d.BaseAddress < d.Length) {
      *descriptor = d;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS DxeServicesTable::SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  // Base and length must be whole pages: a length of 0x1800 leaves 0x800 under the mask and is
  // refused.
  if (length == 0 || (base & (EFI_PAGE_SIZE - 1)) || (length & (EFI_PAGE_SIZE - 1))) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length, kMemoryTop) ||
      !AllIn(memory_, base, length, [](auto &d) { return d.GcdMemoryType != EfiGcdMemoryTypeNonExistent; }))
    return EFI_NOT_FOUND;
  // A requested bit outside the capabilities fails the call: capabilities 0xF allow 0x9 but not
  // 0x10. The range is checked before Split, so a refusal changes nothing.
  if (!AllIn(memory_, base, length, [attributes](auto &d) { return (attributes & ~d.Capabilities) == 0; }))
    return EFI_UNSUPPORTED;
  Split(memory_, base, length);
  for (auto &d : memory_)
    if (d.BaseAddress >= base && d.BaseAddress < base + length) d.Attributes = attributes;
  Merge(memory_);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServicesTable::SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  if (length == 0 || (base & (EFI_PAGE_SIZE - 1)) || (length & (EFI_PAGE_SIZE - 1))) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length, kMemoryTop) ||
      !AllIn(memory_, base, length, [](auto &d) { return d.GcdMemoryType != EfiGcdMemoryTypeNonExistent; }))
    return EFI_NOT_FOUND;
  // The reverse check: capabilities may not drop a bit that is in use. Attributes 0x8 refuse new
  // capabilities 0x7, so the attributes have to be changed first.
  if (!AllIn(memory_, base, length, [capabilities](auto &d) { return (d.Attributes & ~capabilities) == 0; }))
    return EFI_UNSUPPORTED;
  Split(memory_, base, length);
  for (auto &d : memory_)
    if (d.BaseAddress >= base && d.BaseAddress < base + length) d.Capabilities = capabilities;
  Merge(memory_);
  return EFI_SUCCESS;
}

// Hands out a snapshot in pool memory, which the caller frees; later edits do not show in it. The
// outputs are written only once the allocation has succeeded.
EFI_STATUS DxeServicesTable::GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
  if (!count || !map) return EFI_INVALID_PARAMETER;
  void *mem = nullptr;
  size_t bytes = memory_.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
  if (EFI_ERROR(platform_.Memory().AllocatePool(EfiBootServicesData, bytes, &mem))) return EFI_OUT_OF_RESOURCES;
  std::memcpy(mem, memory_.data(), bytes);
  *count = memory_.size();
  *map = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(mem);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServicesTable::AddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  if (length == 0 || type == EfiGcdIoTypeNonExistent || type >= EfiGcdIoTypeMaximum) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length, kIoTop)) return EFI_UNSUPPORTED;
  // Same rule as for memory: the range must be wholly unused. DescribeIo then sets the type and
  // leaves the owner handles as they are.
  if (!AllIn(io_, base, length, [](auto &d) { return d.GcdIoType == EfiGcdIoTypeNonExistent; }))
    return EFI_ACCESS_DENIED;
  DescribeIo(base, length, type);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServicesTable::RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length, kIoTop) ||
      !AllIn(io_, base, length, [](auto &d) { return d.GcdIoType != EfiGcdIoTypeNonExistent; }))
    return EFI_NOT_FOUND;
  // An owned range cannot be removed, and this is tested once the whole range is known to exist.
  if (!AllIn(io_, base, length, [](auto &d) { return d.ImageHandle == nullptr; })) return EFI_ACCESS_DENIED;
  DescribeIo(base, length, EfiGcdIoTypeNonExistent);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServicesTable::GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR *descriptor) {
  if (!descriptor) return EFI_INVALID_PARAMETER;
  for (auto &d : io_)
    if (base >= d.BaseAddress && base - d.BaseAddress < d.Length) {
      *descriptor = d;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// Works like GetMemorySpaceMap: a pool copy that the caller frees.
EFI_STATUS DxeServicesTable::GetIoSpaceMap(UINTN *count, EFI_GCD_IO_SPACE_DESCRIPTOR **map) {
  if (!count || !map) return EFI_INVALID_PARAMETER;
  void *mem = nullptr;
  size_t bytes = io_.size() * sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR);
  if (EFI_ERROR(platform_.Memory().AllocatePool(EfiBootServicesData, bytes, &mem))) return EFI_OUT_OF_RESOURCES;
  std::memcpy(mem, io_.data(), bytes);
  *count = io_.size();
  *map = static_cast<EFI_GCD_IO_SPACE_DESCRIPTOR *>(mem);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServicesTable::DispatchQueue() {
  bool any = false;
  // Drivers started here may queue more; keep going until the queue is dry.
  while (!queue_.empty()) {
    // The path is moved out and its entry erased before the driver runs, because a driver that
    // queues more may move the queue's storage.
    std::vector<uint8_t> path = std::move(queue_.front());
    queue_.erase(queue_.begin());
    auto *kept = platform_.KeepPath(path);
    EFI_HANDLE image = nullptr;
    EFI_STATUS s = platform_.Images().LoadImage(FALSE, platform_.CoreImageHandle(), kept, nullptr, 0, &image);
    // Set even when the load fails, so success means that something was queued, not that a driver
    // started. A failed load goes on to the next entry.
    any = true;
    if (s == EFI_SUCCESS) platform_.Images().StartImage(image, nullptr, nullptr);
  }
  return any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS DxeServicesTable::Dispatch() {
  // Counted before the re-entry check, so refused calls are included, though they leave no trace
  // record.
  ++dispatchCalls_;
  // The dispatcher is not re-entrant: a driver calling Dispatch from its
  // entry point is told there is nothing to do.
  if (dispatching_) return EFI_ALREADY_STARTED;
  dispatching_ = true;
  // An installed dispatcher replaces the queue loop entirely, and queue_ is then not touched here.
  EFI_STATUS s = dispatcher_ ? dispatcher_() : DispatchQueue();
  dispatching_ = false;
  platform_.Record("Dispatch", "", s);
  return s;
}

}  // namespace sim
