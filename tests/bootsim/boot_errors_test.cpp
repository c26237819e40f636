// Scenario and NVRAM files `bootsim boot` must refuse (exit status 2, a
// message naming the problem) without booting or writing anything, and the
// exit statuses of boots that end other than with a loader.
#include <gtest/gtest.h>

#include "bootsim_run.h"

namespace bootsim_test {
namespace {

// One refused file. The name becomes part of the test's name, so it must be unique in the list and
// made of letters, digits or underscores.
struct BadScenario {
  const char *name;
  const char *text;
  const char *expected;  // in the message
};

class RefusedScenario : public ::testing::TestWithParam<BadScenario> {};

// Runs once for each BadScenario. The NVRAM file does not exist beforehand and a boot that runs
// would create it, so its absence at the end shows that bootsim stopped before writing.
TEST_P(RefusedScenario, ExitsWithStatusTwoNamingLineAndFieldAndWritesNoNvram) {
  ScratchDir dir;
  WriteText(dir / "bad.toml", GetParam().text);
  const auto nvram = dir / "machine.nvram";
  BootsimRun run = RunBootsim("boot " + Quote(dir / "bad.toml") + " --nvram " + Quote(nvram));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(GetParam().expected), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Steps that acted"), std::string::npos) << "nothing booted";
  EXPECT_FALSE(std::filesystem::exists(nvram));
}

// The expected texts include the line number, so the layout of each scenario matters: in
// UnknownKey, speed stands on the third line and the message must say bad.toml:3.
INSTANTIATE_TEST_SUITE_P(Files, RefusedScenario,
                         ::testing::Values(BadScenario{"UnknownKey", "[platform]\nboot_mode = \"full\"\nspeed = 3\n",
                                                       "bad.toml:3: platform.speed: unknown key"},
                                           BadScenario{"BadHex", "[[variable]]\nname = \"Timeout\"\nhex = \"0G 00\"\n",
                                                       "bad.toml:3: variable[0].hex"},
                                           BadScenario{"MissingDiskImage",
                                                       "[[sata]]\n[[sata.disk]]\nport = 0\nimage = \"nowhere.img\"\n",
                                                       "bad.toml:4: sata[0].disk[0].image: no such file"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Values only out of range for what they size, each of which once ended
// bootsim with an uncaught exception.
TEST(OutOfRangeScenario, ExitsWithStatusTwoNamingLineAndField) {
  std::string areas;
  for (int i = 0; i < 2000; ++i) areas += "[[firmware_area]]\nname = \"11112222-3333-4444-5555-666677778888\"\n";
  const std::string disk = "[[sata]]\n[[sata.disk]]\n[sata.disk.build]\nsize = ";
  // The text is a std::string here because the cases are put together at run time. 140000 hex
  // digits make 70000 bytes; for the variable, the name "Big" adds 8 more, three UTF-16 characters
  // and a terminator, hence 70008.
  struct Case {
    std::string text;
    const char *expected;
  } cases[] = {
      {"[[hob]]\nguid = \"E2A1C2B3-1111-4222-8333-944455566677\"\nhex = \"" + std::string(140000, '0') + "\"\n",
       "bad.toml:3: hob[0].hex: 70000 bytes of data; a GUID HOB holds at most 65504"},
      {"[[variable]]\nname = \"Big\"\nhex = \"" + std::string(140000, '0') + "\"\n",
       "bad.toml:1: variable[0]: 70008 bytes of name and data, more than the 32768"},
      {areas, "bad.toml:2729: firmware_area[1364]: the firmware area table holds at most 1364 areas"},
      {disk + "-1\n", "bad.toml:4: sata[0].disk[0].build.size: must not be negative"},
      {disk + "\"-1\"\n", "bad.toml:4: sata[0].disk[0].build.size: expected a size such as 64MiB"},
      {disk + "\"1000GiB\"\n", "bad.toml:4: sata[0].disk[0].build.size: must be at most 4GiB"},
      {"[setup]\nsize = -1\n", "bad.toml:2: setup.size: must not be negative"},
      {"[setup]\nsize = \"1000GiB\"\n", "bad.toml:2: setup.size: must be at most 32756 bytes"},
  };
  // Every case gets its own directory, and the checks are not fatal, so one failing case does not
  // hide the others.
  for (const auto &c : cases) {
    ScratchDir dir;
    WriteText(dir / "bad.toml", c.text);
    BootsimRun run = RunBootsim("boot " + Quote(dir / "bad.toml"));
    EXPECT_EQ(run.status, 2) << c.expected;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
  }
}

TEST(RefusedNvram, NewerFormatIsRefusedAndLeftAlone) {
  ScratchDir dir;
  const auto nvram = dir / "machine.nvram";
  // Well-formed JSON with the right format name and an empty variable list, leaving the version as
  // the thing to refuse.
  const std::string newer = R"({"format": "zyn-nvram", "version": 99, "variables": []})";
  WriteText(nvram, newer);
  BootsimRun run = RunBootsim("boot --nvram " + Quote(nvram));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("machine.nvram"), std::string::npos) << run.err;
  // Compares the whole text, so even a rewrite with the same content in another layout would fail.
  EXPECT_EQ(ReadText(nvram), newer) << "nothing written when the boot did not run";
}

// Errors on the command line share status 2 with refused files, apart from the 1 of a boot that
// ran but found no loader.
TEST(RefusedUsage, MissingScenarioFileAndBadBootCount) {
  EXPECT_EQ(RunBootsim("boot /nonexistent/platform.toml").status, 2);
  EXPECT_EQ(RunBootsim("boot --boots 0").status, 2);
  EXPECT_EQ(RunBootsim("boot --no-such-option").status, 2);
}

TEST(ExitStatus, NothingToBootReturnsOne) {
  // bootselect runs but the machine has no device and no shell file.
  ScratchDir dir;
  WriteText(dir / "bare.toml", R"(
[[firmware_volume]]
[[firmware_volume.file]]
name = "D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"
behaviour = "entry:bootselect"
[dispatch]
order = ["D6C2E8A4-1B73-4F0E-9A5D-2C8B4E6F1A03"]
)");
  // A report is still printed when the status is 1, and the checks below read it.
  BootsimRun run = RunBootsim("boot --json " + Quote(dir / "bare.toml"));
  EXPECT_EQ(run.status, 1) << run.err;
  auto boot = run.Json().at("boots").at(0);
  // Sets this case apart from the next test, which also exits with 1 but never reaches the BDS
  // entry.
  EXPECT_TRUE(boot.at("bds_entry_called").get<bool>());
  EXPECT_EQ(boot.at("end").at("kind"), "returned");
}

TEST(ExitStatus, NoBdsDriverMeansBdsEntryIsNeverCalled) {
  ScratchDir dir;
  // The platform table alone: with no firmware volume there is no driver to provide a BDS entry.
  WriteText(dir / "empty.toml", "[platform]\nboot_mode = \"full\"\n");
  BootsimRun run = RunBootsim("boot --json " + Quote(dir / "empty.toml"));
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(run.Json().at("boots").at(0).at("bds_entry_called").get<bool>());
}

}  // namespace
}  // namespace bootsim_test
