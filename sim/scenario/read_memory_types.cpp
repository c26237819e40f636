// The [memory_type_information] section: the bins, this boot's use, the
// system memory and the moment of the memory checkpoint.
#include "sim/scenario/scenario_reader.h"
#include "zynboot/boot_flow_steps.h"
#include "zynboot/memory_type_information.h"

namespace sim::scenario::detail {

void ReadMemoryTypeInformation(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "memory_type_information", "");
  if (!t) return;
  const std::string f = "memory_type_information";
  r.Keys(*t, f, {"bin", "system_memory", "platform_namespace", "table", "boot_services_data_pages", "checkpoint_step"});
  components::MemoryTypeInformationSpec spec;
  spec.platformNamespace = r.Bool(*t, "platform_namespace", f, false);
  spec.table = r.Bool(*t, "table", f, true);
  // The pages are allocated in one piece; a bin is a UINT32 page count.
  spec.bootServicesDataPages = static_cast<uint64_t>(r.Int(*t, "boot_services_data_pages", f, 0, 0, 0xFFFFFFFF));
  spec.checkpointStep =
      static_cast<unsigned>(r.Int(*t, "checkpoint_step", f, BootFlowStepNumber::RunBootLoop, 0, BootFlowStepCount));

  auto bins = r.Tables(*t, "bin", f);
  // The HOB ends with the end entry after at most this many bins.
  if (bins.size() > MemoryTypeInformationMaxEntries)
    r.Fail(t->get("bin"), f + ".bin", fmt::format("at most {} bins", MemoryTypeInformationMaxEntries));
  for (size_t i = 0; i < bins.size(); ++i) {
    const std::string bf = fmt::format("{}.bin[{}]", f, i);
    r.Keys(*bins[i], bf, {"type", "pages", "used"});
    components::MemoryTypeBinSpec bin;
    // The end type would cut the list short.
    if (!bins[i]->get("type")) r.Fail(bins[i], bf + ".type", "required");
    bin.type = static_cast<uint32_t>(r.Int(*bins[i], "type", bf, 0, 0, MemoryTypeInformationEndType - 1));
    for (const components::MemoryTypeBinSpec &seen : spec.bins)
      if (seen.type == bin.type) r.Fail(bins[i]->get("type"), bf + ".type", "a second bin of this type");
    bin.pages = static_cast<uint32_t>(r.Int(*bins[i], "pages", bf, 0, 0, 0xFFFFFFFF));
    if (bins[i]->get("used")) bin.used = static_cast<uint32_t>(r.Int(*bins[i], "used", bf, 0, 0, 0xFFFFFFFF));
    spec.bins.push_back(bin);
  }

  auto ranges = r.Tables(*t, "system_memory", f);
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string mf = fmt::format("{}.system_memory[{}]", f, i);
    r.Keys(*ranges[i], mf, {"base", "size", "non_volatile"});
    components::SystemMemorySpec m;
    m.base = static_cast<uint64_t>(r.Int(*ranges[i], "base", mf, 0, 0, INT64_MAX));
    // The GCD map spans 39 address bits.
    constexpr uint64_t kTop = 1ull << 39;
    m.size = r.Size(*ranges[i], "size", mf, 0, kTop);
    if (m.size == 0) r.Fail(ranges[i], mf + ".size", "required, and not 0");
    if (m.base >= kTop || m.size > kTop - m.base)
      r.Fail(ranges[i]->get("base"), mf + ".base", "the range must end below 512GiB");
    m.nonVolatile = r.Bool(*ranges[i], "non_volatile", mf, false);
    for (const components::SystemMemorySpec &seen : spec.memory)
      if (m.base < seen.base + seen.size && seen.base < m.base + m.size)
        r.Fail(ranges[i]->get("base"), mf + ".base", "overlaps an earlier range");
    spec.memory.push_back(m);
  }
  out.memoryTypeInformation = std::move(spec);
}

}  // namespace sim::scenario::detail
