// The Driver#### and memory-bin examples as bootsim runs them: what the
// driver was started with and the reconnect after it, and the reset of a
// first boot that changed a runtime bin, boot by boot.
#include <gtest/gtest.h>

#include <set>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

using nlohmann::json;

// The service name must match exactly, so a component call needs its full name, "component:"
// prefix included. Hits are copied in trace order, which makes index 0 the earliest call; a
// service that was never called gives an empty vector.
std::vector<json> TraceOf(const json &boot, const std::string &service) {
  std::vector<json> out;
  for (const auto &t : boot.at("trace"))
    if (t.at("service") == service) out.push_back(t);
  return out;
}

// The example with one line of it changed.
std::filesystem::path Variant(const ScratchDir &dir, const std::string &example, const std::string &from,
                              const std::string &to) {
  std::string text = ReadText(Example(example));
  const size_t at = text.find(from);
  // A text that is not found is recorded as a failure but does not stop the caller: the example is
  // then written out unchanged and booted as it stands.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  // Files the example names are next to it.
  const std::filesystem::path path = Example(example).parent_path() / ("variant-" + example);
  // Only the first occurrence of the text was replaced. The copy lands in the examples' own
  // directory under one fixed name per example, so the caller has to remove it once bootsim has
  // read it.
  WriteText(path, text);
  (void)dir;
  return path;
}

TEST(DriverOptionsExample, DriverSeesItsOptionalDataThenEveryStartupHandleIsDisconnectedOnce) {
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(Example("driver-options.toml")));
  ASSERT_EQ(run.status, 0) << run.err;
  const json boot = run.Json().at("boots").at(0);
  std::vector<json> options = TraceOf(boot, "LoadOptions");
  // An ASSERT, because options[0] is read right after and must exist.
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].at("step"), 34);
  EXPECT_NE(
      options[0].at("detail").get<std::string>().find("FvFile(5E1D7A20-3C4B-4F8E-9D21-7A6B5C4D3E2F): 5A 59 4E 01"),
      std::string::npos)
      << options[0];
  // The set drops repeated details while the counter does not, so the two sizes agree only if no
  // handle was disconnected twice. Three calls with two equal details would give 2 against 3.
  std::set<std::string> disconnected;
  size_t disconnects = 0;
  for (const json &d : TraceOf(boot, "DisconnectController")) {
    if (d.at("step") != 34) continue;
    ++disconnects;
    disconnected.insert(d.at("detail").get<std::string>());
  }
  // Without this lower bound, a trace holding no disconnect at all would pass the comparison below
  // as 0 equals 0.
  EXPECT_GT(disconnects, 1u);
  EXPECT_EQ(disconnected.size(), disconnects) << "each startup handle once";
  // Then everything is connected again, within the same step.
  size_t lastDisconnect = 0, connectsAfter = 0;
  const json &trace = boot.at("trace");
  // Each hit overwrites the index, so the loop ends on the last disconnect of step 34. Connects
  // traced before that point are not counted below.
  for (size_t i = 0; i < trace.size(); ++i)
    if (trace[i].at("step") == 34 && trace[i].at("service") == "DisconnectController") lastDisconnect = i;
  for (size_t i = lastDisconnect; i < trace.size(); ++i)
    connectsAfter += trace[i].at("step") == 34 && trace[i].at("service") == "ConnectController";
  EXPECT_GT(connectsAfter, 0u) << "the reconnect follows the disconnects";
  EXPECT_EQ(boot.at("end").at("kind"), "os_loader");
}

TEST(DriverOptionsExample, WithSetupByteZeroNothingRuns) {
  ScratchDir dir;
  const auto path = Variant(dir, "driver-options.toml", R"("0xECA" = 1)", R"("0xECA" = 0)");
  BootsimRun run = RunBootsim("boot --json --trace " + Quote(path));
  // The variant goes before the first ASSERT, since a failing ASSERT leaves the test at once and
  // the file would stay among the examples.
  std::filesystem::remove(path);
  ASSERT_EQ(run.status, 0) << run.err;
  const json boot = run.Json().at("boots").at(0);
  EXPECT_TRUE(TraceOf(boot, "LoadOptions").empty());
  // Stricter than the check above: no service call of any kind may be traced in step 34.
  for (const json &t : boot.at("trace")) EXPECT_NE(t.at("step"), 34) << t;
}

TEST(MemoryBinsExample, FirstBootResetsAtTheCheckpointAndTheNextBootsWithTheStoredBins) {
  BootsimRun run = RunBootsim("boot --json --trace --boots 2 " + Quote(Example("memory-bins.toml")));
  // The run as a whole reports 0 although the first boot's own exit_status is 3; the last boot
  // decides.
  ASSERT_EQ(run.status, 0) << run.err;
  const json boots = run.Json().at("boots");
  ASSERT_EQ(boots.size(), 2u);
  const json &first = boots.at(0);
  EXPECT_EQ(first.at("exit_status"), 3);
  EXPECT_EQ(first.at("end").at("kind"), "reset");
  EXPECT_EQ(first.at("end").at("reset_type"), "cold");
  EXPECT_EQ(first.at("end").at("reset_step"), 81);
  EXPECT_EQ(first.at("end").at("reset_step_name"), "RunBootLoop");

  const json &second = boots.at(1);
  EXPECT_EQ(second.at("exit_status"), 0);
  EXPECT_EQ(second.at("end").at("kind"), "os_loader");
  std::vector<json> hob = TraceOf(second, "component:MemoryTypeInformation.Hob");
  ASSERT_EQ(hob.size(), 1u);
  // The detail names the variable the values were read from, which ties the second boot's bins to
  // what the first one stored before its reset.
  EXPECT_EQ(hob[0].at("detail"), "6:125 5:32 4:1024 15:0 (from \"MemoryTypeInformation\")");
  EXPECT_TRUE(TraceOf(second, "ResetSystem").empty());
}

TEST(MemoryBinsExample, WithPreviousBinsStoredTheSameChangeIsKeptWithoutAReset) {
  ScratchDir dir;
  // The replacement ends with the header it replaced, so the keys below it in the example still
  // belong to [memory_type_information] and not to the new variable.
  const auto path = Variant(dir, "memory-bins.toml", "[memory_type_information]\n", R"([[variable]]
name = "PreviousMemoryTypeInformation"
guid = "4C19049F-4137-4DD3-9C10-8B97A83FFDFA"
attributes = 0x3
hex = "06 00 00 00 40 00 00 00 0F 00 00 00 00 00 00 00"

[memory_type_information]
)");
  BootsimRun run = RunBootsim("boot --json " + Quote(path));
  std::filesystem::remove(path);
  ASSERT_EQ(run.status, 0) << run.err;
  const json boot = run.Json().at("boots").at(0);
  EXPECT_EQ(boot.at("end").at("kind"), "os_loader");
  bool stored = false;
  // The list is searched to the end because the change may stand at any position among the boot's
  // other variable changes.
  for (const json &v : boot.at("variables")) stored = stored || v.at("name") == "MemoryTypeInformation";
  EXPECT_TRUE(stored) << boot.at("variables");
}

}  // namespace
}  // namespace bootsim_test
