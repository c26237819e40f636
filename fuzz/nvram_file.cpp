// NVRAM file text from anywhere (hand-edited, truncated, hostile): it must
// be refused with a message or accepted whole, an accepted file must fit the
// variable store's limits or be refused for them, and what is accepted must
// be written back and read again to the same variables.
#include <cstdint>
#include <string_view>

#include "sim/runtime/nvram_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  sim::NvramLoadResult loaded = sim::NvramFromText(text);
  if (!loaded) {
    if (loaded.error.empty() || !loaded.variables.empty()) __builtin_trap();
    return 0;
  }
  // Small limits, so that the fuzzer meets them.
  const sim::VariableStore store(sim::VariableStoreLimits{
      .nonVolatileStorage = 2048, .volatileStorage = 1024, .hardwareErrorStorage = 512, .maxVariableSize = 1024});
  (void)store.LimitProblem(loaded.variables);

  sim::NvramLoadResult again = sim::NvramFromText(sim::NvramToText(loaded.variables));
  if (!again || again.variables.size() != loaded.variables.size()) __builtin_trap();
  for (size_t i = 0; i < again.variables.size(); ++i) {
    const sim::StoredVariable &a = loaded.variables[i], &b = again.variables[i];
    if (a.name != b.name || !(a.guid == b.guid) || a.attributes != b.attributes || a.data != b.data) __builtin_trap();
  }
  return 0;
}
