// `bootsim boot` on the graphics selection example: the report's displays,
// what the graphics platform component and the keyboards were asked, and a
// stored output that names no display any more.
#include <gtest/gtest.h>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

// Keeps trace order and matches the service name exactly, so comparing the result with a whole
// vector checks both the calls and their number. `at` throws on a missing "trace" key, so the run
// needs `--trace`.
std::vector<std::string> Details(const nlohmann::json &boot, const std::string &service) {
  std::vector<std::string> out;
  for (const auto &t : boot.at("trace"))
    if (t.at("service") == service) out.push_back(t.at("detail").get<std::string>());
  return out;
}

TEST(GraphicsTrace, StoredOutputAloneOnTheCardAndTheOnboardScreenCleared) {
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(Example("graphics-selection.toml")));
  ASSERT_EQ(run.status, 0) << run.err;
  // Copied rather than bound by reference, so the boot outlives the document `Json()` hands back.
  const nlohmann::json boot = run.Json().at("boots").at(0);
  const nlohmann::json displays = boot.at("displays");
  ASSERT_EQ(displays.size(), 2u) << displays;
  EXPECT_EQ(displays[0].at("output"), "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)/AcpiAdr(0x80010200)");
  EXPECT_FALSE(displays[0].at("cleared").get<bool>());
  EXPECT_EQ(displays[1].at("output"), "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)");
  EXPECT_EQ(displays[1].at("cleared_step"), 10);
  // Comparing with a one-element vector also fails on a second SetCurrent call, not just on a
  // wrong value.
  EXPECT_EQ(Details(boot, "component:GopPlatform.SetCurrent"), std::vector<std::string>{"value 3, TPL 16"});
  EXPECT_EQ(Details(boot, "component:Keyboard.SetState").size(), 3u);
  bool supported = false;
  for (const auto &v : boot.at("variables")) supported = supported || v.at("name") == "TrustedDeviceSupported";
  EXPECT_TRUE(supported);
}

TEST(GraphicsTrace, StaleStoredOutputIsDeletedAtStepNineteen) {
  ScratchDir dir;
  // An output of a card that is no longer in the machine.
  WriteText(dir / "stale.toml", std::string(kBootselectOnlyScenario) + R"(
[[display]]
embedded = true
outputs = [0x80010100]
[[variable]]
name = "ZynGopOutputDp"
guid = "C143929C-BF5D-423B-999B-0F2DD2B61FF7"
hex = "02 01 0C 00 D0 41 03 0A 00 00 00 00  01 01 06 00 00 01  01 01 06 00 00 00  02 03 08 00 00 02 01 80  7F FF 04 00"
)");
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(dir / "stale.toml"));
  const nlohmann::json boot = run.Json().at("boots").at(0);
  bool deleted = false;
  // Assigned, not or-ed: the last SetVariable whose detail starts with the name decides. A delete
  // at step 19 followed by a later write of the same variable would leave this false.
  for (const auto &t : boot.at("trace"))
    if (t.at("service") == "SetVariable" && t.at("detail").get<std::string>().rfind("ZynGopOutputDp", 0) == 0)
      deleted = t.at("step") == 19 && t.at("detail").get<std::string>().ends_with("delete");
  EXPECT_TRUE(deleted) << run.out;
  // The variable may be missing from the report altogether; if it is listed, its change has to
  // read "deleted".
  for (const auto &v : boot.at("variables")) {
    if (v.at("name") == "ZynGopOutputDp") {
      EXPECT_EQ(v.at("change"), "deleted");
    }
  }
}

}  // namespace
}  // namespace bootsim_test
