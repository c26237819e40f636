// docs/bootsim-json.md is the schema of `bootsim boot --json` and `bootsim
// verify --json` (and of `bootsim audit --json`, checked in audit_test.cpp):
// every key the output carries is documented there, every key documented as
// always present is there, and enumerations hold only the values the page
// lists. Checked on runs that end every way the examples do.
#include <gtest/gtest.h>

#include "bootsim_run.h"
#include "json_schema.h"

namespace bootsim_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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
    CheckObject(schema, "boot: fast boot", boot.at("fast_boot"));
    for (const json &o : boot.at("fast_boot").at("outcomes")) CheckObject(schema, "boot: fast boot outcome", o);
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
  std::vector<std::string> runs = {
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
  // Fast-boot outcomes: a refusal at an entry, a launch, the hand-off.
  if (fs::exists(Example("fast-boot.toml")))
    runs.push_back("boot --json --trace --boots 3 " + Quote(Example("fast-boot.toml")));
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
