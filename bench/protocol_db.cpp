// The handle database's searches as the platform grows: a boot makes one
// search per option, device or driver, so a search whose cost grows with the
// handles makes the boot quadratic. Each case reports its complexity fit
// over the number of handles (o(1) or o(lgN) is what the indexes give).
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/core/device_path_util.h"
#include "sim/platform.h"

namespace {

namespace dp = sim::dp;

constexpr EFI_GUID kDisk = MakeGuid("A1A1A1A1-0000-4000-8000-000000000001");
constexpr EFI_GUID kRare = MakeGuid("B2B2B2B2-0000-4000-8000-000000000002");

// N disks behind root ports, each with a device path and a disk protocol,
// and one handle with a protocol nothing else has.
struct Disks {
  explicit Disks(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto bus = static_cast<uint8_t>(i / 256), dev = static_cast<uint8_t>(i % 256 / 8);
      auto path = dp::Path({dp::PciRoot(bus), dp::Pci(dev, static_cast<uint8_t>(i % 8)), dp::Pci(0, 0)});
      handles.push_back(p.AddHandle(path, {{kDisk, &iface}}));
    }
    rare = p.AddHandle({{kRare, &iface}});
  }
  sim::Platform p;
  int iface = 0;
  std::vector<EFI_HANDLE> handles;
  EFI_HANDLE rare = nullptr;
};

void LocateDevicePathOfAFile(benchmark::State &state) {
  Disks disks(static_cast<size_t>(state.range(0)));
  auto *query = disks.p.KeepPath(dp::Path({dp::PciRoot(0), dp::Pci(3, 1), dp::Pci(0, 0), dp::FilePath(u"\\a.efi")}));
  EFI_BOOT_SERVICES *bs = disks.p.BootServices();
  for (auto _ : state) {
    EFI_DEVICE_PATH_PROTOCOL *rest = query;
    EFI_HANDLE found = nullptr;
    benchmark::DoNotOptimize(bs->LocateDevicePath(&kDisk, &rest, &found));
  }
  state.SetComplexityN(state.range(0));
}

void LocateHandleOfARareProtocol(benchmark::State &state) {
  Disks disks(static_cast<size_t>(state.range(0)));
  EFI_BOOT_SERVICES *bs = disks.p.BootServices();
  for (auto _ : state) {
    EFI_HANDLE found[1];
    UINTN size = sizeof found;
    benchmark::DoNotOptimize(bs->LocateHandle(ByProtocol, const_cast<EFI_GUID *>(&kRare), nullptr, &size, found));
  }
  state.SetComplexityN(state.range(0));
}

void LocateProtocolOfTheFirstInstance(benchmark::State &state) {
  Disks disks(static_cast<size_t>(state.range(0)));
  EFI_BOOT_SERVICES *bs = disks.p.BootServices();
  for (auto _ : state) {
    void *iface = nullptr;
    benchmark::DoNotOptimize(bs->LocateProtocol(const_cast<EFI_GUID *>(&kRare), nullptr, &iface));
  }
  state.SetComplexityN(state.range(0));
}

// A bus driver opening its parent for one more child, then letting go.
void OpenAndCloseByChild(benchmark::State &state) {
  Disks disks(static_cast<size_t>(state.range(0)));
  EFI_BOOT_SERVICES *bs = disks.p.BootServices();
  EFI_HANDLE bus = disks.handles[0];
  for (size_t i = 1; i < disks.handles.size(); ++i) {
    void *iface = nullptr;
    bs->OpenProtocol(bus, const_cast<EFI_GUID *>(&kDisk), &iface, disks.rare, disks.handles[i],
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  for (auto _ : state) {
    void *iface = nullptr;
    bs->OpenProtocol(bus, const_cast<EFI_GUID *>(&kDisk), &iface, disks.rare, disks.rare,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    benchmark::DoNotOptimize(bs->CloseProtocol(bus, const_cast<EFI_GUID *>(&kDisk), disks.rare, disks.rare));
  }
  state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(LocateDevicePathOfAFile)->RangeMultiplier(4)->Range(256, 16384)->Complexity();
BENCHMARK(LocateHandleOfARareProtocol)->RangeMultiplier(4)->Range(256, 16384)->Complexity();
BENCHMARK(LocateProtocolOfTheFirstInstance)->RangeMultiplier(4)->Range(256, 16384)->Complexity();
BENCHMARK(OpenAndCloseByChild)->RangeMultiplier(4)->Range(256, 16384)->Complexity();

BENCHMARK_MAIN();
