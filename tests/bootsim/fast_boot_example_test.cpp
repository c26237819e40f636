// The fast-boot example over three boots: a full boot that records its
// target, a fast boot from step 21 that connects little and launches the
// recorded loader, and, once the loader file is gone, a refused fast boot
// followed by the normal flow that records again. Once through the trace
// (what the platform saw), once as a user reads the report (the "Fast boot"
// outcome, the connect counts and the boot page).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

struct Call {
  int step;  // -1: none running
  std::string service, detail, status;
};

std::vector<Call> TraceOf(const nlohmann::json &boot) {
  std::vector<Call> out;
  for (const auto &t : boot.at("trace"))
    out.push_back({t.at("step").is_null() ? -1 : t.at("step").get<int>(), t.at("service").get<std::string>(),
                   t.at("detail").get<std::string>(), t.at("status").get<std::string>()});
  return out;
}

// "21 SetVariable LastBoot delete": the steps at which a call whose service
// and detail begin so was made.
std::vector<int> StepsOf(const std::vector<Call> &trace, const std::string &service, const std::string &detail) {
  std::vector<int> out;
  for (const Call &c : trace)
    if (c.service == service && c.detail.starts_with(detail)) out.push_back(c.step);
  return out;
}

TEST(FastBootExample, RecordsThenFastBootsThenRefusesOnceTheLoaderIsGone) {
  BootsimRun run = RunBootsim("boot --json --trace --boots 3 " + Quote(Example("fast-boot.toml")));
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json boots = run.Json().at("boots");
  ASSERT_EQ(boots.size(), 3u);
  const std::string loader = "\\EFI\\corvid\\corvidx64.efi";
  const std::vector<Call> first = TraceOf(boots[0]), fast = TraceOf(boots[1]), third = TraceOf(boots[2]);

  // Boot 1: nothing to trust yet; the normal boot's ReadyToBoot records Boot0001.
  EXPECT_EQ(StepsOf(first, "component:FastBootPolicy.Publish", "FastBootEnabled 1, LastBootValid 0"),
            (std::vector<int>{-1}));
  EXPECT_EQ(StepsOf(first, "SetVariable", "LastBoot "), (std::vector<int>{81}));
  EXPECT_EQ(StepsOf(first, "SetVariable", "FastBootOption "), (std::vector<int>{81}));
  EXPECT_TRUE(boots[0].at("end").at("image").get<std::string>().ends_with(loader));

  // Boot 2: the record is trusted and the loader starts from step 21, at
  // TPL_CALLBACK, after the hook's member 1; the skipped network and USB
  // controllers are never connected.
  EXPECT_EQ(StepsOf(fast, "component:FastBootPolicy.Publish", "FastBootEnabled 1, LastBootValid 1: UEFI record"),
            (std::vector<int>{-1}));
  EXPECT_EQ(StepsOf(fast, "component:FastBootHook.BeforeLaunch", "member 1 at TPL 4"), (std::vector<int>{21}));
  std::vector<int> starts;
  for (const Call &c : fast)
    if (c.service == "StartImage" && c.detail.ends_with(loader + " at TPL 8")) starts.push_back(c.step);
  EXPECT_EQ(starts, (std::vector<int>{21}));
  EXPECT_TRUE(StepsOf(fast, "ConnectController", "PciRoot(0x0)/Pci(0x14,0x0)").empty()) << "USB is skipped";
  EXPECT_TRUE(StepsOf(fast, "ConnectController", "PciRoot(0x0)/Pci(0x1F,0x6)").empty()) << "network is skipped";
  EXPECT_FALSE(StepsOf(fast, "component:IsaBridge.Start", "PciRoot(0x0)/Pci(0x1F,0x0)").empty());
  EXPECT_EQ(StepsOf(fast, "component:Serial.Start", "PciRoot(0x0)/Pci(0x16,0x3), port"), (std::vector<int>{21}));
  EXPECT_TRUE(boots[1].at("end").at("image").get<std::string>().ends_with(loader));
  EXPECT_TRUE(boots[1].at("end").at("option").is_null()) << "launched by the fast boot, not by the boot loop";

  // Boot 3: the file is gone; the record is deleted at step 21 and the
  // normal boot, which ends in the shell, makes it again.
  EXPECT_EQ(StepsOf(third, "SetVariable", "LastBoot (B540A530-6978-4DA7-91CB-7207D764D262) delete"),
            (std::vector<int>{21}));
  EXPECT_EQ(StepsOf(third, "SetVariable", "LastBoot (B540A530-6978-4DA7-91CB-7207D764D262) attributes 0x7, 38"),
            (std::vector<int>{81}));
  EXPECT_TRUE(StepsOf(third, "component:FastBootHook.BeforeLaunch", "").empty());
  EXPECT_EQ(boots[2].at("end").at("option_description").get<std::string>(), "UEFI: Built-in EFI Shell");
}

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
