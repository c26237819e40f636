// `bootsim boot --boots 3` of the fast-boot example as a user reads it: the
// full boot that makes the records, the fast boot that launches the same
// loader with far fewer connects, and the boot after the loader file went,
// which the sequence refuses at the last-boot device check before the
// normal flow records again.
#include <gtest/gtest.h>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

using nlohmann::json;

// The variable was written (not deleted) during the boot.
bool Written(const json &boot, const std::string &name) {
  for (const json &t : boot.at("trace")) {
    const std::string detail = t.at("detail");
    if (t.at("service") == "SetVariable" && detail.rfind(name + " (", 0) == 0 &&
        detail.find(" delete") == std::string::npos)
      return true;
  }
  return false;
}

TEST(FastBootExample, FullBootThenFastBootThenRefusedAtTheMissingLoader) {
  if (!std::filesystem::exists(Example("fast-boot.toml"))) GTEST_SKIP() << "examples/fast-boot.toml is not there yet";
  ScratchDir dir;
  const std::string page = (dir / "boot.html").string();
  BootsimRun run =
      RunBootsim("boot --json --trace --boots 3 --html " + Quote(page) + " " + Quote(Example("fast-boot.toml")));
  ASSERT_NE(run.status, 2) << run.err;
  const json boots = run.Json().at("boots");
  ASSERT_EQ(boots.size(), 3u);
  const json &full = boots.at(0), &fast = boots.at(1), &after = boots.at(2);

  const json &fullGate = full.at("fast_boot");
  EXPECT_TRUE(fullGate.at("normal_boot_followed")) << fullGate.dump();
  EXPECT_TRUE(Written(full, "LastBoot") && Written(full, "FastBootOption")) << "boot 1 records the boot target";
  EXPECT_EQ(full.at("end").at("kind"), "os_loader");

  const json &fastGate = fast.at("fast_boot");
  ASSERT_FALSE(fastGate.at("outcomes").empty()) << fastGate.dump();
  const json &launch = fastGate.at("outcomes").back();
  EXPECT_EQ(launch.at("kind"), "launching");
  EXPECT_TRUE(launch.at("well_formed")) << launch.dump();
  EXPECT_EQ(launch.at("step"), 21);
  EXPECT_FALSE(fastGate.at("normal_boot_followed"));
  EXPECT_EQ(fast.at("end").at("kind"), "os_loader");
  EXPECT_EQ(fast.at("end").at("image"), full.at("end").at("image")) << "the recorded loader";
  // A full boot starts its drivers in a few wide recursive calls, the fast
  // boot in more, narrow ones: the saving is in the drivers started.
  EXPECT_LT(fast.at("driver_starts").get<int>(), full.at("driver_starts").get<int>());
  EXPECT_GT(fast.at("connect_calls_started_driver").get<int>(), 0) << "the boot disk was connected";

  const json &refusal = after.at("fast_boot").at("outcomes").at(0);
  EXPECT_EQ(refusal.at("kind"), "refused_at_entry");
  EXPECT_EQ(refusal.at("number"), 12);
  EXPECT_NE(refusal.at("status"), "EFI_SUCCESS");
  EXPECT_TRUE(after.at("fast_boot").at("normal_boot_followed"));
  EXPECT_EQ(after.at("fast_boot").at("description"),
            "refused at entry 12 (" + refusal.at("status").get<std::string>() + "); the normal boot followed");
  EXPECT_TRUE(Written(after, "LastBoot")) << "the normal boot records again";

  const std::string html = ReadText(page);
  EXPECT_NE(html.find("<p class=\"fast-boot launching\">"), std::string::npos);
}

}  // namespace
}  // namespace bootsim_test
