// What a fast boot saves, against the full boot of the same platform: boot 1
// of examples/fast-boot.toml is a full boot that records the last boot
// target, boot 2 boots it straight from step 21. Each case times one boot
// and reports, as bootsim's own recorder reads them, the ConnectController
// calls that started a driver and the simulated boot time (the virtual
// clock: stalls, waits and timers); the fast case adds the full boot's
// figures and the ratios full / fast. The label says what boot 2's fast
// boot did: a ratio means little unless it "launched".
//
// ZYN_FAST_BOOT_SCENARIO names another scenario (its boot 2 is measured
// the same way).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "tools/bootsim/boot_recorder.h"

namespace {

std::string ScenarioPath() {
  if (const char *path = std::getenv("ZYN_FAST_BOOT_SCENARIO"); path != nullptr && *path != 0) return path;
  return ZYN_BINARY_DIR "/examples/fast-boot.toml";
}

// Loaded once: the machines of every iteration are built from it.
const sim::scenario::Scenario *Platform(std::string *error) {
  static std::string problem;
  static const std::optional<sim::scenario::Scenario> scenario =
      sim::scenario::LoadScenarioFile(ScenarioPath(), &problem);
  *error = problem;
  return scenario ? &*scenario : nullptr;
}

std::unique_ptr<sim::machine::Machine> NewMachine(benchmark::State &state) {
  std::string error;
  const sim::scenario::Scenario *scenario = Platform(&error);
  if (scenario == nullptr) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  auto machine = std::make_unique<sim::machine::Machine>(*scenario);
  bootsim::AddDrivers(*machine);
  if (!machine->Build(&error)) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  return machine;
}

double SimulatedMs(const bootsim::BootReport &r) { return static_cast<double>(r.simulatedTicks) / 10000.0; }

double Ratio(double full, double fast) { return fast > 0 ? full / fast : 0; }

void Figures(benchmark::State &state, const std::string &prefix, const bootsim::BootReport &r) {
  state.counters[prefix + "connects_started"] = r.connectCallsStartedDriver;
  state.counters[prefix + "connect_calls"] = r.connectCalls;
  state.counters[prefix + "driver_starts"] = r.driverStarts;
  state.counters[prefix + "simulated_ms"] = SimulatedMs(r);
}

// Boot 1: the full boot, which records what boot 2 boots.
void FullBoot(benchmark::State &state) {
  bootsim::BootReport full;
  for (auto _ : state) {
    state.PauseTiming();
    auto machine = NewMachine(state);
    if (!machine) return;
    state.ResumeTiming();
    full = bootsim::RecordBoot(*machine, false);
    state.PauseTiming();
    machine.reset();
    state.ResumeTiming();
  }
  Figures(state, "", full);
  state.SetLabel("boot 1 fast boot: " + bootsim::DescribeFastBoot(full.fastBoot));
}

// Boot 2 of the same machine, after boot 1 recorded it.
void FastBoot(benchmark::State &state) {
  bootsim::BootReport full, fast;
  for (auto _ : state) {
    state.PauseTiming();
    auto machine = NewMachine(state);
    if (!machine) return;
    full = bootsim::RecordBoot(*machine, false);
    machine->Reboot();
    state.ResumeTiming();
    fast = bootsim::RecordBoot(*machine, false);
    state.PauseTiming();
    machine.reset();
    state.ResumeTiming();
  }
  Figures(state, "", fast);
  Figures(state, "full_", full);
  state.counters["connects_started_full_over_fast"] =
      Ratio(full.connectCallsStartedDriver, fast.connectCallsStartedDriver);
  state.counters["driver_starts_full_over_fast"] = Ratio(full.driverStarts, fast.driverStarts);
  state.counters["simulated_time_full_over_fast"] = Ratio(SimulatedMs(full), SimulatedMs(fast));
  const bool launched = !fast.fastBoot.outcomes.empty() && fast.fastBoot.outcomes.back().kind == "launching" &&
                        !fast.fastBoot.normalBootFollowed;
  state.counters["fast_boot_launched"] = launched ? 1 : 0;
  state.SetLabel("boot 2 fast boot: " + bootsim::DescribeFastBoot(fast.fastBoot));
}

}  // namespace

BENCHMARK(FullBoot)->Unit(benchmark::kMillisecond);
BENCHMARK(FastBoot)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
