// The [memory_type_information] section and its model: what the file may
// say, and the HOB each boot starts with.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/components/memory_type_information.h"
#include "sim/platform.h"
#include "sim/scenario/scenario.h"
#include "zynboot/memory_type_information.h"
#include "zynboot/platform_data.h"

namespace {

using sim::scenario::LoadScenarioText;

// Each text breaks one rule, and the load must fail with a message that starts with the file name,
// the line and the full field path. A bad value is reported on its own line, while a missing
// required field is reported on the line of its table header. The range case sits right at the
// limit: 0x7FFFFFF000 plus 8192 is 0x8000001000, one 4 KiB page past 512 GiB.
TEST(MemoryTypeScenario, BadValuesNameTheirLineAndField) {
  struct Case {
    const char *text;
    const char *expect;
  } cases[] = {
      {"[memory_type_information]\n[[memory_type_information.bin]]\ntype = 15\n",
       "bad.toml:3: memory_type_information.bin[0].type: must be between 0 and 14"},
      {"[memory_type_information]\n[[memory_type_information.bin]]\npages = 1\n",
       "bad.toml:2: memory_type_information.bin[0].type: required"},
      {"[memory_type_information]\n[[memory_type_information.bin]]\ntype = 6\n[[memory_type_information.bin]]\n"
       "type = 6\n",
       "bad.toml:5: memory_type_information.bin[1].type: a second bin of this type"},
      {"[memory_type_information]\n[[memory_type_information.system_memory]]\nbase = 0\nsize = \"1GiB\"\n"
       "[[memory_type_information.system_memory]]\nbase = 0x1000\nsize = 4096\n",
       "bad.toml:6: memory_type_information.system_memory[1].base: overlaps an earlier range"},
      {"[memory_type_information]\n[[memory_type_information.system_memory]]\nbase = 0x7FFFFFF000\nsize = 8192\n",
       "bad.toml:3: memory_type_information.system_memory[0].base: the range must end below 512GiB"},
      {"[memory_type_information]\ncheckpoint_step = 83\n",
       "bad.toml:2: memory_type_information.checkpoint_step: must be between 0 and 82"},
      {"[memory_type_information]\nreset = true\n", "bad.toml:2: memory_type_information.reset: unknown key"},
      {"[[firmware_volume]]\n[[firmware_volume.file]]\nname = \"5E1D7A20-3C4B-4F8E-9D21-7A6B5C4D3E2F\"\n"
       "behaviour = \"load_options:EFI_MAYBE\"\n",
       "bad.toml:4: firmware_volume[0].file[0].behaviour: unknown status 'EFI_MAYBE'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(LoadScenarioText(c.text, "bad.toml", &error));
    // rfind with position 0 is a prefix test, so the message may go on after the expected text.
    EXPECT_EQ(error.rfind(c.expect, 0), 0u) << error;
  }
  // One bin for each of the types 0 to 14 is the fullest valid section, so any further bin has to
  // repeat a type, as the second type 3 below does.
  std::string text = "[memory_type_information]\n";
  for (int type = 0; type < 15; ++type)
    text += "[[memory_type_information.bin]]\ntype = " + std::to_string(type) + "\n";
  std::string error;
  EXPECT_TRUE(LoadScenarioText(text, "ok.toml", &error)) << error;
  text += "[[memory_type_information.bin]]\ntype = 3\n";
  EXPECT_FALSE(LoadScenarioText(text, "bad.toml", &error));
}

// Lays the type and page count pairs out as the raw bytes of consecutive entries, the form shared
// by the variable, the HOB and the configuration table. The caller adds the {15, 0} end entry
// itself, which lets a case leave it out.
std::vector<uint8_t> Entries(std::initializer_list<std::pair<uint32_t, uint32_t>> bins) {
  std::vector<uint8_t> out;
  for (auto [type, pages] : bins) {
    MemoryTypeInformationEntry e{type, pages};
    const auto *b = reinterpret_cast<const uint8_t *>(&e);
    out.insert(out.end(), b, b + sizeof(e));
  }
  return out;
}

// Runs the model once per case on a fresh platform. A well-formed stored variable must reach the
// HOB byte for byte; when it is absent, unterminated or cut short, the bins of the scenario are
// used instead.
TEST(MemoryTypeModel, HobComesFromAUsableVariableOrElseFromTheScenario) {
  struct Case {
    const char *name;
    std::optional<std::vector<uint8_t>> variable;
    bool platformNamespace;
    bool fromVariable;
  };
  const auto stored = Entries({{6, 125}, {15, 0}});
  const Case cases[] = {
      {"no variable", std::nullopt, false, false},
      {"stored bins", stored, false, true},
      {"stored bins, platform-state namespace", stored, true, true},
      {"no end entry", Entries({{6, 125}}), false, false},
      {"not whole entries", std::vector<uint8_t>(12, 0), false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Platform p;
    // The variable's name stays the same and just its namespace changes, so the model has to look
    // where the spec's flag points.
    const EFI_GUID &space = c.platformNamespace ? PlatformStateVariableGuid : MemoryTypeInformationGuid;
    if (c.variable) p.Variables().Preload(MemoryTypeInformationVariableName, space, 0x3, *c.variable);
    sim::components::MemoryTypeInformationSpec spec;
    // Type 6 has 64 pages for the HOB and a use of 100 pages for the table, so a mix-up of the two
    // shows. Type 5 has no use at all.
    spec.bins = {{6, 64, 100}, {5, 32, std::nullopt}};
    spec.platformNamespace = c.platformNamespace;
    sim::components::MemoryTypeInformationModel model(p, spec);
    sim::HobBuilder hobs;
    model.PrepareBoot(hobs);
    EXPECT_EQ(model.HobFromVariable(), c.fromVariable);
    // The fallback holds both bins in the order of the spec, with the end entry added by the
    // model.
    EXPECT_EQ(model.HobData(), c.fromVariable ? *c.variable : Entries({{6, 64}, {5, 32}, {15, 0}}));
    const auto *table = static_cast<const uint8_t *>(p.FindConfigurationTable(MemoryTypeInformationGuid));
    ASSERT_NE(table, nullptr);
    // The end entry follows type 6 directly, where type 5 would show up if it had been written.
    const auto use = Entries({{6, 100}, {15, 0}});
    EXPECT_EQ(std::memcmp(table, use.data(), use.size()), 0) << "a bin without use has no table entry";
  }
}

}  // namespace
