// Arbitrary bytes as a BIOS Guard update package: the parser, the selection
// list and the block walk must never read outside the image, every block
// an accepted package names must lie inside it, and no name may be left
// allocated.
#include <cstdint>
#include <vector>

#include "bootselect/core/driver_state.h"
#include "bootselect/update/bios_guard_update.h"
#include "bootselect_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace bootselect;
  common::host::HostPool &pool = fuzz::FreshBootselectPool();

  // An exact-size copy, so any read past the package is caught.
  std::vector<uint8_t> image(data, data + size);
  UpdatePackage package{};
  package.Image = image.data();
  package.ImageSize = image.size();
  if (ParseUpdatePackage(&package) == EFI_SUCCESS) {
    if (package.TextLength > image.size() || package.BlockTotal > 100) __builtin_trap();
    for (UINTN i = 0; i < package.ModuleCount; ++i) {
      const UpdateModule &m = package.Modules[i];
      for (UINT32 b = 0; b < m.Count; ++b) {
        UpdateBlock block;
        if (LocateUpdateBlock(package, m.FirstOrdinal + b, &block) != EFI_SUCCESS) __builtin_trap();
        const UINT64 end = static_cast<UINT64>(block.Start - image.data()) + block.BodyLength + 0x20C;
        if (end > image.size()) __builtin_trap();
      }
    }
    UINT8 *ranks = nullptr;
    UINT8 *firsts = nullptr;
    UINTN count = 0;
    if (ParseSelectionList(package, &ranks, &firsts, &count) == EFI_SUCCESS) {
      if (count == 0 || count > 0x100 || ranks == nullptr || firsts == nullptr) __builtin_trap();
      PoolRelease(ranks);
      PoolRelease(firsts);
    }
    FreeModuleNames(&package);
  }
  if (pool.Live() != 0) __builtin_trap();
  return 0;
}
