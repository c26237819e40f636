// The fast-boot example over three boots: a full boot that records its
// target, a fast boot from step 21 that connects little and launches the
// recorded loader, and, once the loader file is gone, a refused fast boot
// followed by the normal flow that records again.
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

}  // namespace
}  // namespace bootsim_test
