// docs/bootsim-json.md is the schema of `bootsim boot --json` and `bootsim
// verify --json`: every key the output carries is documented there, every key
// documented as always present is there, and enumerations hold only the
// values the page lists. Checked on runs that end every way the examples do.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct DocumentedKey {
  bool optional = false;                        // "only when ..."
  std::optional<std::set<std::string>> values;  // "one of `a`, `b`"
};
using Section = std::map<std::string, DocumentedKey>;

std::vector<std::string> Backticked(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at)) {
    size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

// "## boot: image load" -> its table rows.
std::map<std::string, Section> ReadSchema() {
  std::ifstream in(fs::path(ZYN_SOURCE_DIR) / "docs" / "bootsim-json.md");
  std::map<std::string, Section> sections;
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) current = line.substr(3);
    if (line.rfind("| `", 0) != 0 || current.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 3) continue;
    const std::string key = Backticked(cells[0]).at(0);
    const std::string meaning = cells[2];
    DocumentedKey documented;
    documented.optional = meaning.find("only when") == 1;  // the cell starts with it
    if (size_t oneOf = meaning.find("one of "); oneOf != std::string::npos) {
      std::string list = meaning.substr(oneOf + 7);
      list = list.substr(0, list.find_first_of(":", list.rfind('`')));
      auto values = Backticked(list);
      documented.values = std::set<std::string>(values.begin(), values.end());
    }
    sections[current][key] = documented;
  }
  return sections;
}

std::string ValueText(const json &v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

void CheckObject(const std::map<std::string, Section> &schema, const std::string &name, const json &object) {
  SCOPED_TRACE(name);
  auto it = schema.find(name);
  ASSERT_NE(it, schema.end()) << "no section for " << name;
  ASSERT_TRUE(object.is_object()) << object.dump();
  for (const auto &[key, value] : object.items()) {
    auto documented = it->second.find(key);
    if (documented == it->second.end()) {
      ADD_FAILURE() << "undocumented key " << key;
      continue;
    }
    if (!documented->second.values) continue;
    for (const json &v : value.is_array() ? value : json::array({value}))
      EXPECT_TRUE(documented->second.values->count(ValueText(v))) << key << " = " << ValueText(v);
  }
  for (const auto &[key, documented] : it->second) {
    if (!documented.optional) {
      EXPECT_TRUE(object.contains(key)) << "missing " << key;
    }
  }
}

void CheckBootRun(const std::map<std::string, Section> &schema, const json &run) {
  CheckObject(schema, "boot: run", run);
  for (const json &boot : run.at("boots")) {
    CheckObject(schema, "boot: boot", boot);
    CheckObject(schema, "boot: end", boot.at("end"));
    for (const json &s : boot.at("steps_acted")) CheckObject(schema, "boot: step", s);
    for (const json &o : boot.at("boot_options")) {
      CheckObject(schema, "boot: option", o);
      if (o.contains("members"))
        for (const json &m : o.at("members")) CheckObject(schema, "boot: option", m);
    }
    if (!boot.at("legacy_dev_order").is_null()) {
      CheckObject(schema, "boot: legacy device order", boot.at("legacy_dev_order"));
      for (const json &r : boot.at("legacy_dev_order").at("records")) {
        CheckObject(schema, "boot: legacy order record", r);
        for (const json &m : r.at("members")) CheckObject(schema, "boot: legacy order member", m);
      }
    }
    for (const json &v : boot.at("variables")) CheckObject(schema, "boot: variable", v);
    for (const json &t : boot.at("capsule_tables")) CheckObject(schema, "boot: capsule table", t);
    for (const json &m : boot.at("debug_output")) CheckObject(schema, "boot: debug message", m);
    for (const json &p : boot.at("pcd_sets")) CheckObject(schema, "boot: PCD set", p);
    CheckObject(schema, "boot: board", boot.at("board"));
    for (const json &i : boot.at("image_loads")) {
      CheckObject(schema, "boot: image load", i);
      if (!i.at("execution_record_entry").is_null())
        CheckObject(schema, "execution record", i.at("execution_record_entry"));
    }
    if (boot.contains("trace"))
      for (const json &t : boot.at("trace")) CheckObject(schema, "boot: trace entry", t);
  }
}

TEST(JsonSchema, BootOutputHoldsExactlyTheDocumentedKeysAndValues) {
  const auto schema = ReadSchema();
  ASSERT_GE(schema.size(), 9u) << "the page's sections were not found";
  ScratchDir dir;
  WriteText(dir / "bare.toml", kBootselectOnlyScenario);
  const std::string runs[] = {
      "boot --json --trace --boots 2",
      "boot --json " + Quote(Example("first-boot.toml")),
      "boot --json " + Quote(Example("secure-boot-unsigned.toml")),
      "boot --json " + Quote(dir / "bare.toml"),
      // Legacy groups, "LegacyDevOrder" and a legacy boot.
      "boot --json --boots 2 " + Quote(Example("csm-legacy-boot.toml")),
      // Ends in resets asked for by a step.
      "boot --json --boots 3 " + Quote(Example("factory-provisioning.toml")),
      // Debug output, SMBIOS and platform control calls.
      "boot --json --boots 2 " + Quote(Example("flash-update.toml")),
  };
  bool sawRefusalRecord = false;
  for (const std::string &arguments : runs) {
    SCOPED_TRACE(arguments);
    BootsimRun run = RunBootsim(arguments);
    ASSERT_NE(run.status, 2) << run.err;
    const json out = run.Json();
    CheckBootRun(schema, out);
    for (const json &boot : out.at("boots"))
      for (const json &i : boot.at("image_loads"))
        sawRefusalRecord =
            sawRefusalRecord || (i.at("verdict") == "refused" && !i.at("execution_record_entry").is_null());
  }
  EXPECT_TRUE(sawRefusalRecord) << "no run showed a refusal's full record";
}

TEST(JsonSchema, VerifyOutputHoldsExactlyTheDocumentedKeys) {
  const auto schema = ReadSchema();
  BootsimRun run = RunBootsim("verify --json " + Quote(Example("loaders/corvid.efi")));
  ASSERT_NE(run.status, 2) << run.err;
  const json out = run.Json();
  CheckObject(schema, "verify: run", out);
  ASSERT_FALSE(out.at("records").empty());
  for (const json &r : out.at("records")) CheckObject(schema, "execution record", r);
}

}  // namespace
}  // namespace bootsim_test
